#!/usr/bin/env python3
"""What building and destroying a feeder costs from Python, per bus.

A four-wire feeder shaped as a random tree (bus i hangs off a bus drawn among the ones
before it, with a fixed seed): a star source whose neutral is the potential reference,
a shunt line per bus whose ground port the line joins to one common ground, as users
write it (line.connect(ground, [(8, 0)])), and a star and a delta power load per bus.
Prints, for each size (default 2000 16000), the medians over RUNS runs (default 3) in
microseconds per bus: making the elements and joining their sides and loads, the ground
joins (each call timed; also per call), building the network, and dropping it all (the
network, then the list of elements, which Python empties from its last item).

    python benchmarks/build_from_python.py [sizes...]   (RUNS=5 in the environment for more)
"""

import cmath
import gc
import math
import os
import random
import statistics
import sys
import time
import warnings

import numpy as np

with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)  # Python 3.11: built for 3.12
    from load_flow_engine import ondrel

FOUR_WIRES = [(k, k) for k in range(4)]
THREE_WIRES = FOUR_WIRES[:3]
A = cmath.exp(-2j * math.pi / 3)


def complexes(values):
    return np.array(values, dtype=np.complex128)


def cable(self_per_km, mutual_per_km, km):
    m = np.full((4, 4), mutual_per_km * km, dtype=np.complex128)
    np.fill_diagonal(m, self_per_km * km)
    return m.ravel()


def build(nb_buses, times):
    """The feeder's elements and network; adds each stage's seconds to `times`."""
    rng = random.Random(23)
    flat = complexes([230, 230 * A, 230 * A * A, 0])
    z, y = cable(0.206 + 0.085j, 0.035j, 0.05), cable(1.9e-4j, -3e-5j, 0.05)
    start = time.perf_counter()
    elements, buses, joins = [], [], 0.0
    source = ondrel.CyVoltageSource(4, flat[:3])
    reference, ground = ondrel.CyPotentialRef(), ondrel.CyGround()
    for i in range(nb_buses):
        bus = ondrel.CyBus(4, flat)
        buses.append(bus)
        if i == 0:
            bus.connect(source, FOUR_WIRES)
            reference.connect(bus, [(0, 3)])
            ground.connect(bus, [(0, 3)])
            elements += [reference, ground, bus, source]
            continue
        line = ondrel.CyShuntLine(4, y, z)
        line.connect_side(buses[rng.randrange(i)], FOUR_WIRES, True)
        line.connect_side(bus, FOUR_WIRES, False)
        before = time.perf_counter()
        line.connect(ground, [(8, 0)])
        joins += time.perf_counter() - before
        star = ondrel.CyPowerLoad(4, complexes([(40e3 + 10e3j) / nb_buses] * 3))
        delta = ondrel.CyDeltaPowerLoad(3, complexes([10e3 / nb_buses] * 3))
        bus.connect(star, FOUR_WIRES)
        bus.connect(delta, THREE_WIRES)
        elements += [line, bus, star, delta]
    joined = time.perf_counter()
    network = ondrel.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))
    built = time.perf_counter()
    times["elements"] += joined - start - joins
    times["ground joins"] += joins
    times["network"] += built - joined
    return elements, network


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [2000, 16000]
    runs = int(os.environ.get("RUNS", "3"))
    gc.disable()  # nothing here makes cycles; collections would only add noise
    print(f"From Python, us per bus, medians of {runs} runs")
    print(f"{'buses':>7} {'elements':>10} {'ground joins':>13} {'per join':>9} {'network':>9} {'teardown':>9} {'total':>9}")
    for n in sizes:
        rows = {k: [] for k in ("elements", "ground joins", "network", "teardown")}
        for _ in range(runs):
            times = dict.fromkeys(rows, 0.0)
            elements, network = build(n, times)
            start = time.perf_counter()
            del network
            elements.clear()
            times["teardown"] = time.perf_counter() - start
            for k, v in times.items():
                rows[k].append(v * 1e6 / n)
        med = {k: statistics.median(v) for k, v in rows.items()}
        per_join = med["ground joins"] * n / (n - 1)
        print(f"{n:7d} {med['elements']:10.2f} {med['ground joins']:13.2f} {per_join:9.2f} {med['network']:9.2f}"
              f" {med['teardown']:9.2f} {sum(med.values()):9.2f}")


if __name__ == "__main__":
    main()
