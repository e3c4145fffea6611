"""CyElement and CyBranch: joining ports, separating them and reading potentials and
currents, on engine elements made by the test library."""

import numpy as np
import pytest

from support import ondrel


def int32(values):
    return np.array(values, dtype=np.int32)


def test_connect_joins_nodes_of_this_element(engine):
    a, b = engine.element(2, [1, 2]), engine.element(2, [5, 6])
    assert a.connect(b, [(0, 0), (1, 1)]) is None
    assert engine.same_node(a, 0, b, 0) and engine.same_node(a, 1, b, 1)
    assert list(b.get_potentials(2)) == [1, 2]  # the calling element's nodes survive


def test_connect_with_no_pairs_changes_nothing(engine):
    a, b = engine.element(1, [1]), engine.element(1, [2])
    a.connect(b, [])
    assert not engine.same_node(a, 0, b, 0) and b.get_port_potential(0) == 2


def test_connect_checks_every_pair_before_joining(engine):
    a, b = engine.element(2), engine.element(2)
    with pytest.raises(IndexError):
        a.connect(b, [(0, 0), (1, 1), (0, 5)])
    assert not engine.same_node(a, 0, b, 0) and not engine.same_node(a, 1, b, 1)


def test_connect_refuses_objects_without_engine_element(engine):
    empty = ondrel.CyElement()
    with pytest.raises(TypeError, match="holds no engine object"):
        empty.connect(engine.element(1), [(0, 0)])
    with pytest.raises(TypeError, match="holds no engine object"):
        engine.element(1).connect(empty, [(0, 0)])


def test_connect_ports_joins_onto_the_first_listed_port(engine):
    e = engine.element(3, [1, 2, 3])
    e.connect_ports(int32([2, 0, 1]))
    assert list(e.get_potentials(3)) == [3, 3, 3]
    e.connect_ports(int32([]))  # nothing to join


def test_disconnect_keeps_the_potential_reading(engine):
    a, b = engine.element(1, [4]), engine.element(1, [7])
    a.connect(b, [(0, 0)])
    b.disconnect()
    assert b.get_port_potential(0) == 4
    c = engine.element(1, [9])
    c.connect(a, [(0, 0)])  # c's node takes over the ports listed at a's node
    assert a.get_port_potential(0) == 9 and b.get_port_potential(0) == 4


def test_reads(engine):
    e = engine.element(3, [1j, 2, 3 - 1j])
    engine.set_current(e, 1, 0.5 - 2j)
    engine.mark_reference(e, 0)
    assert list(e.get_potentials(3)) == [0, 2, 3 - 1j]
    assert list(e.get_currents(2)) == [0, 0.5 - 2j]
    assert e.get_port_potential(0) == 0j and type(e.get_port_potential(2)) is complex
    assert e.get_port_current(1) == 0.5 - 2j
    with pytest.raises(ValueError):
        e.get_potentials(4)


def test_branch_side_reads_side_one_first(engine):
    b = engine.branch(3, 3, 1)
    other = engine.element(3, [1, 2, 3])
    b.connect_side(other, [(0, 0), (1, 1), (2, 2)], False)
    for k in range(6):
        engine.set_current(b, k, k + 1j)
    potentials = b.get_side_potentials(3, 3)
    assert type(potentials) is tuple and [list(p) for p in potentials] == [[0, 0, 0], [1, 2, 3]]
    currents = b.get_side_currents(2, 3)
    assert [list(c) for c in currents] == [[1j, 1 + 1j], [3 + 1j, 4 + 1j, 5 + 1j]]
    assert all(a.dtype == np.complex128 for a in potentials + currents)
    with pytest.raises(ValueError):
        b.get_side_potentials(4, 0)
    with pytest.raises(ValueError):
        b.get_side_currents(0, 4)


def test_connect_side_keeps_the_other_elements_node(engine):
    b = engine.branch(2, 2)
    other = engine.element(2, [8, 9])
    b.connect_side(other, [(1, 0)], True)
    assert engine.same_node(b, 1, other, 0) and b.get_port_potential(1) == 8
    with pytest.raises(IndexError):  # side 2 has 2 ports
        b.connect_side(other, [(0, 1), (2, 0)], False)
    assert not engine.same_node(b, 2, other, 1)
