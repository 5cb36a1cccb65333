"""The network platform: a feed's market over NATS, with the NORVANE_NATS_* settings the C++
platform reads from the environment (credentials and TLS files never as arguments)."""

import norvane
from norvane import _norvane

if not _norvane.has_nats:
    raise ImportError("this build of norvane has no network platform")


class NatsPlatform(norvane._ActivePlatform, _norvane.NatsPlatform):
    """Active from construction until ``close()`` (or the end of a ``with`` block)."""

    def __init__(self, servers=None):
        _norvane.NatsPlatform.__init__(self, servers=list(servers) if servers is not None else None)
        self._activated()
