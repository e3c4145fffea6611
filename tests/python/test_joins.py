"""Moving an element from one bus to another: once disconnected, its ports join their new
node alone, whichever of connect, connect_ports and connect_side joins them and on
whichever side of the join they are; the bus they left keeps its other elements and its
potential, and a network built next solves with the element where it was put."""

import numpy as np
import pytest

from support import complexes, ondrel

TWO = [(0, 0), (1, 1)]
BUSES = ("source_bus", "b1", "b2", "b3")


class Feeder:
    """A 230 V single-phase source on `source_bus`, its neutral the reference; two-wire
    lines `line1` to bus `b1` and `line2` to bus `b2`; on b1 the loads `load` (5+1j kVA)
    and `other` (2 kVA), on b2 the load `far` (1 kVA); bus `b3` stands apart. Each bus
    starts at potentials of its own (START)."""

    START = {"source_bus": (230, 0), "b1": (229, 1), "b2": (228, 2), "b3": (227, 3)}
    # Where each element's ports sit, as (element, its port on the phase, bus): the port
    # after it is on the bus's neutral.
    PLACES = {("source", 0): "source_bus", ("line1", 0): "source_bus", ("line2", 0): "source_bus",
              ("line1", 2): "b1", ("load", 0): "b1", ("other", 0): "b1",
              ("line2", 2): "b2", ("far", 0): "b2"}

    def __init__(self):
        for name, start in self.START.items():
            setattr(self, name, ondrel.CyBus(2, complexes(*start)))
        self.source = ondrel.CyVoltageSource(2, complexes(230))
        self.source_bus.connect(self.source, TWO)
        self.reference = ondrel.CyPotentialRef()
        self.reference.connect(self.source_bus, [(0, 1)])
        impedances = np.array([0.1 + 0.05j, 0.01j, 0.01j, 0.1 + 0.05j])
        self.line1, self.line2 = ondrel.CySimplifiedLine(2, impedances), ondrel.CySimplifiedLine(2, impedances)
        for line, end in ((self.line1, self.b1), (self.line2, self.b2)):
            line.connect_side(self.source_bus, TWO, True)
            line.connect_side(end, TWO, False)
        self.load = ondrel.CyPowerLoad(2, complexes(5000 + 1000j))
        self.other = ondrel.CyPowerLoad(2, complexes(2000))
        self.far = ondrel.CyPowerLoad(2, complexes(1000))
        self.b1.connect(self.load, TWO)
        self.b1.connect(self.other, TWO)
        self.b2.connect(self.far, TWO)


def move_line2_to_b3(f):
    f.line2.disconnect()
    f.line2.connect_side(f.source_bus, TWO, True)
    f.line2.connect_side(f.b3, TWO, False)
    f.far.disconnect()
    f.b3.connect(f.far, TWO)


def load_leaves_then(join):
    def run(f):
        f.load.disconnect()
        join(f)
    return run


# name: (the moves; the places that change (None: on no bus); the buses that read
# another bus's starting potentials)
JOINS = {
    "the bus joins the load": (load_leaves_then(lambda f: f.b2.connect(f.load, TWO)), {("load", 0): "b2"}, {}),
    # The calling element's potentials survive: those the load read, b1's.
    "the load joins the bus": (load_leaves_then(lambda f: f.load.connect(f.b2, TWO)), {("load", 0): "b2"},
                               {"b2": "b1"}),
    "back onto its bus, by the bus": (load_leaves_then(lambda f: f.b1.connect(f.load, TWO)), {}, {}),
    "back onto its bus, by the load": (load_leaves_then(lambda f: f.load.connect(f.b1, TWO)), {}, {}),
    "its own ports joined": (load_leaves_then(lambda f: f.load.connect_ports(np.array([1, 0], dtype=np.int32))),
                             {("load", 0): None}, {}),
    "a line's sides onto another bus": (move_line2_to_b3, {("line2", 2): "b3", ("far", 0): "b3"}, {}),
    "a line's side onto a load that left": (lambda f: (f.far.disconnect(), f.line2.connect_side(f.far, TWO, False)),
                                            {}, {}),
}


@pytest.mark.parametrize("name", JOINS)
def test_a_disconnected_element_joins_alone(name):
    join, moves, reads = JOINS[name]
    f = Feeder()
    join(f)
    places = {**Feeder.PLACES, **moves}
    on = {bus: [(getattr(f, e), port) for (e, port), b in places.items() if b == bus] for bus in BUSES}

    # Every bus reads its own starting potentials (or, where a join kept another's, those);
    # a bus's initialize_potentials reaches the elements on it, and no other bus.
    for bus in BUSES:
        expected = Feeder.START[reads.get(bus, bus)]
        assert list(getattr(f, bus).get_potentials(2)) == list(expected), bus
    for k, bus in enumerate(BUSES):
        getattr(f, bus).initialize_potentials(complexes(100 + k, 10 + k))
    for k, bus in enumerate(BUSES):
        expected = [100 + k, 0 if bus == "source_bus" else 10 + k]  # the source's neutral: the reference
        assert list(getattr(f, bus).get_potentials(2)) == expected, bus
        for element, port in on[bus]:
            assert [element.get_port_potential(port), element.get_port_potential(port + 1)] == expected, bus
    if places[("load", 0)] is None:  # on a node of their own, at what the first listed (port 1) read
        assert [f.load.get_port_potential(0), f.load.get_port_potential(1)] == [1, 1]

    # A network built next: every bus balances the elements placed on it.
    items = [getattr(f, bus) for bus in BUSES if on[bus]] + [f.reference] + [
        getattr(f, e) for e, port in places if places[(e, port)] is not None and port == 0]
    network = ondrel.CyElectricalNetwork(np.array(items, dtype=object), len(items))
    _, error = ondrel.CyNewton(network, False).solve_load_flow(20, 1e-9)
    assert error <= 1e-9
    for bus in BUSES:
        if on[bus]:
            for k in (0, 1):
                currents = [element.get_port_current(port + k) for element, port in on[bus]]
                assert abs(sum(currents)) <= 1e-9 * max(map(abs, currents)), (bus, k, currents)
    placed = [getattr(f, e) for (e, port), b in places.items() if b is not None and e in ("load", "other", "far")]
    for load in placed:
        assert abs(load.get_port_current(0)) > 1, load


@pytest.mark.parametrize("by_the_bus", [True, False], ids=["the bus joins it", "it joins the bus"])
def test_a_reference_moves_with_its_element_and_no_other_port_carries_it(by_the_bus):
    # A load on the source's bus, whose neutral is the reference, moves to b3; then the
    # potential reference itself moves to b3's neutral.
    f = Feeder()
    load = ondrel.CyPowerLoad(2, complexes(1000))
    f.source_bus.connect(load, TWO)
    load.disconnect()
    if by_the_bus:
        f.b3.connect(load, TWO)
    else:
        load.connect(f.b3, TWO)
    f.b3.initialize_potentials(complexes(100, 10))
    assert list(load.get_potentials(2)) == [100, 10]  # b3's neutral is not the reference
    f.reference.disconnect()
    if by_the_bus:
        f.b3.connect(f.reference, [(1, 0)])
    else:
        f.reference.connect(f.b3, [(0, 1)])
    f.b3.initialize_potentials(complexes(100, 10))
    assert list(load.get_potentials(2)) == [100, 0]
