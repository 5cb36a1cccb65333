"""The simulated market, made active for the channels subscribed while it is open."""

import norvane
from norvane import _norvane


class SimulatedMarket(_norvane.SimulatedMarket):
    """A market in this process. ``live=True`` ticks on its own threads; ``live=False`` is
    stepped: nothing moves until ``advance(seconds)``, for tests. Active from construction until
    ``close()`` (or the end of a ``with`` block)."""

    def __init__(self, seed=20261222, live=True, **config):
        super().__init__(seed=seed, live=live, **config)
        norvane._active[0] = self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        super().close()
        if norvane._active[0] is self:
            norvane._active[0] = None
