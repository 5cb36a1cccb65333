"""The network platform: a feed's market over NATS, with the NORVANE_NATS_* settings the C++
platform reads from the environment (credentials and TLS files never as arguments)."""

import norvane
from norvane import _norvane

if not _norvane.has_nats:
    raise ImportError("this build of norvane has no network platform")


class NatsPlatform(_norvane.NatsPlatform):
    def __init__(self, servers=None):
        super().__init__(servers=list(servers) if servers is not None else None)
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
