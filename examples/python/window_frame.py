"""The window as a pandas DataFrame, printed every second: for a notebook, run the loop's body in
a cell of its own.

    PYTHONPATH=build/python python3 examples/python/window_frame.py [SECONDS]
"""

import sys
import time

import norvane
import norvane.sim

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
with norvane.sim.SimulatedMarket(seed=11):  # a live market in this process
    channel = norvane.Channel(sym="CHAIN.TECH", fields=["NAME", "LAST", "PCTCHNG", "VOLUME"],
                              sorted_field="VOLUME", descending=True, displayed_instruments=8,
                              update_rate=norvane.UpdateTickRate.HIGH)
    channel.on_multi_change(lambda e: None)
    channel.on_multi_update(lambda e: None)
    assert channel.subscribe()
    for second in range(max(1, int(seconds))):
        until = time.monotonic() + 1
        while time.monotonic() < until:
            channel.dispatch(timeout=until - time.monotonic())
        print(f"after {second + 1} s:")
        print(channel.window_frame().to_string())
    channel.unsubscribe()
