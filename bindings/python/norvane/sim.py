"""The simulated market, made active for the channels subscribed while it is open."""

import norvane
from norvane import _norvane


class SimulatedMarket(norvane._ActivePlatform, _norvane.SimulatedMarket):
    """A market in this process. ``live=True`` ticks on its own threads; ``live=False`` is
    stepped: nothing moves until ``advance(seconds)``, for tests. Active from construction until
    ``close()`` (or the end of a ``with`` block)."""

    def __init__(self, seed=20261222, live=True, **config):
        _norvane.SimulatedMarket.__init__(self, seed=seed, live=live, **config)
        self._activated()
