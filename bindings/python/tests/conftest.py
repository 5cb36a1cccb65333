"""The Python module's tests: a stepped simulated market per test."""

import pytest

import norvane
import norvane.sim


@pytest.fixture
def market():
    with norvane.sim.SimulatedMarket(seed=7, live=False) as m:
        yield m


def sorted_chain(**overrides):
    settings = dict(sym="CHAIN.MAJORS", fields=["LAST", "BID", "TRDTIME"], sorted_field="LAST",
                    descending=True, displayed_instruments=5,
                    update_rate=norvane.UpdateTickRate.FULL_TICK)
    settings.update(overrides)
    return norvane.Channel(**settings)
