"""The first host, in Python: a sorted chain's window of ten, three seconds of it printed.

    PYTHONPATH=build/python python3 examples/python/first_host.py [SECONDS]
"""

import sys
import time

import norvane

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
channel = norvane.Channel(sym="CHAIN.MAJORS", fields=["LAST", "PCTCHNG"],
                          sorted_field="PCTCHNG", descending=True,
                          displayed_instruments=10)  # the first ten positions only
channel.on_multi_change(print)  # first the members as they join, then each re-sort
channel.on_multi_update(lambda e: None)  # the module keeps the window from these
if not channel.subscribe():
    sys.exit(1)
until = time.monotonic() + seconds
while time.monotonic() < until:
    channel.dispatch(timeout=until - time.monotonic())  # handlers run here, on this thread
channel.dispatch()
for row in channel.window():
    text, _ = row.fields.get("PCTCHNG", ("-", None))
    print(row.instrument, text)
