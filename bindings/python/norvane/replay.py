"""Record and replay: a simulated market recorded to a file, and a recording's market served
again, made active for the channels subscribed while it is open. Files from ``norvane-record``
replay the same way."""

import norvane
from norvane import _norvane

if not _norvane.has_nats:
    raise ImportError("this build of norvane has no replay platform")

Recorder = _norvane.Recorder


class ReplayPlatform(norvane._ActivePlatform, _norvane.ReplayPlatform):
    """A recording's market from ``from_seconds`` after its start, at ``speed`` times the
    recorded pace (0: as fast as it can). ``live=False`` is stepped: nothing moves until
    ``advance(seconds)``, for tests. Active from construction until ``close()`` (or the end of a
    ``with`` block). A file that is not a recording raises RuntimeError naming it; damage in it
    is said by ``stats()["damage"]`` and reaches every channel as an error where play stops."""

    def __init__(self, path, from_seconds=0.0, speed=1.0, live=True):
        _norvane.ReplayPlatform.__init__(self, str(path), from_seconds=from_seconds, speed=speed,
                                         live=live)
        self._activated()
