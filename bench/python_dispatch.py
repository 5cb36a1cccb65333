"""Instrument updates per second through Python's dispatch, beside the C++ queue in the same run:
a plain chain of the stepped market at FULL_TICK, its updates counted by a handler that does
nothing else (Python: a closure appending to a counter; C++: a lambda adding to an integer).
Only the dispatch is timed, not the market. Python is measured twice: a handler that only counts
the instruments of each event, and one that reads every field (each becomes a dict of
(text, value) tuples).

    PYTHONPATH=build/python python3 bench/python_dispatch.py [STEPS]
"""

import sys
import time

import norvane
import norvane.sim
from norvane import _norvane

STEPS = int(sys.argv[1]) if len(sys.argv) > 1 else 200
CHAIN, FIELDS, STEP = "CHAIN.ALL", ["LAST", "BID", "ASK", "VOLUME"], 0.05


def python_rate(market, convert):
    updates = [0]

    def count(e):
        updates[0] += len(e.items) if convert else len(e)

    channel = norvane.Channel(sym=CHAIN, fields=FIELDS,
                              update_rate=norvane.UpdateTickRate.FULL_TICK)
    channel.on_multi_change(lambda e: None)
    channel.on_multi_update(count)
    channel.subscribe()
    market.advance(STEP)
    channel.dispatch()
    updates[0] = 0
    spent = 0.0
    for _ in range(STEPS):
        market.advance(STEP)
        started = time.perf_counter()
        channel.dispatch()
        spent += time.perf_counter() - started
    channel.unsubscribe()
    return updates[0], spent


with norvane.sim.SimulatedMarket(seed=5, live=False, ticks_per_second=40) as market:
    cpp_updates, cpp_spent = _norvane._cpp_dispatch_rate(market, CHAIN, FIELDS, STEPS, STEP)
print(f"{'':40}{'updates':>10}{'updates/s':>14}{'of C++':>8}")
print(f"{'C++ queue, counting lambda':40}{cpp_updates:>10}{cpp_updates / cpp_spent:>14,.0f}"
      f"{1:>8.2f}")
for convert, what in ((False, "Python dispatch, len(event)"),
                      (True, "Python dispatch, every field converted")):
    with norvane.sim.SimulatedMarket(seed=5, live=False, ticks_per_second=40) as market:
        updates, spent = python_rate(market, convert)
    rate = updates / spent
    print(f"{what:40}{updates:>10}{rate:>14,.0f}{rate / (cpp_updates / cpp_spent):>8.2f}")
