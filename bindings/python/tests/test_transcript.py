"""A Python host hears what a C++ host hears: the same events, in the same order, printed the same,
for the same seed."""

import os
import subprocess

import pytest

import norvane
import norvane.sim


def python_transcript(scenario):
    lines = []
    with norvane.sim.SimulatedMarket(seed=7, live=False) as market:
        channel = norvane.Channel(fields=["LAST", "BID", "TRDTIME"],
                                  update_rate=norvane.UpdateTickRate.FULL_TICK,
                                  sorted_field="LAST", descending=True, displayed_instruments=5)
        for add in (channel.on_multi_change, channel.on_multi_update, channel.on_status,
                    channel.on_chain_status, channel.on_error):
            add(lambda e: lines.append(repr(e)))
        if scenario == "list":
            channel.syms = market.chain_members("CHAIN.TECH")
        else:
            channel.sym = "CHAIN.MAJORS"
        assert channel.subscribe()
        for step in range(12):
            if scenario == "sorting-change" and step == 4:
                channel.set_sorting("BID", descending=False, window=8)
            market.advance(0.25)
            channel.dispatch(0)
        channel.unsubscribe()
    return lines


@pytest.mark.parametrize("scenario", ["sorted-chain", "list", "sorting-change"])
def test_the_python_transcript_equals_the_cpp_one(scenario):
    cpp = subprocess.run([os.environ["NORVANE_TRANSCRIPT"], scenario], check=True,
                         capture_output=True, text=True).stdout.splitlines()
    python = python_transcript(scenario)
    assert len(cpp) > 20
    assert python == cpp
