"""Norvane DataStreaming for Python: real-time market data on channels whose handlers run on your
own thread.

A channel always runs on an event queue of its own: the library's threads only queue events, and
handlers run inside ``channel.dispatch()``, on the thread that calls it, with the GIL. Wait with
``dispatch(timeout)`` (the GIL is released while it waits), or give ``channel.fileno()`` to
``select`` or an asyncio loop (``loop.add_reader(ch.fileno(), ch.dispatch)``), or iterate
``async for event in channel.events()``.
"""

import asyncio
import enum
from collections import namedtuple

from . import _norvane
from ._norvane import ChainStatus as ChainStatusEvent  # noqa: F401  (the record classes)
from ._norvane import Change, Error, MultiChange, MultiUpdate, Status, Update  # noqa: F401

__all__ = [
    "Channel", "Row", "SymStatus", "ChainStatus", "TickValue", "SortingDirection", "ActionType",
    "UpdateTickRate", "Update", "MultiUpdate", "MultiChange", "Change", "Status", "Error",
]


class SymStatus(enum.IntEnum):
    PENDING = 0
    OK = 1
    STALE = 2
    INFO = 3
    CLOSED = 4
    DELAYED = 5
    NOPERMISSION = 6
    OPENED_SUBSCRIPTION_LIMIT_EXCEEDED = 7


class ChainStatus(enum.IntEnum):
    OK = 0
    EMPTY = 1
    NOT_A_CHAIN = 2
    CHAIN_ERROR = 3
    BEGIN_NOT_FOUND = 4
    END_NOT_FOUND = 5
    CLOSE = 6
    COMPLETE = 7
    NOPERMISSION = 8
    STALE = 9
    OPENED_SUBSCRIPTION_LIMIT_EXCEEDED = 10


class TickValue(enum.IntEnum):
    NO_TICK = 0
    TICK_UP = 1
    TICK_DOWN = 2
    UNCHANGED = 3
    OTHER = 4


class SortingDirection(enum.IntEnum):
    NONE = 0
    ASCENDING = 1
    DESCENDING = 2


class ActionType(enum.IntEnum):
    ADD_ITEM = 0
    REMOVE_ITEM = 1
    CHANGE_ITEM = 2


class UpdateTickRate(enum.IntEnum):
    LOW = 0
    MEDIUM = 1
    HIGH = 2
    FULL_TICK = 3


_norvane._register_enums({
    "SymStatus": SymStatus, "ChainStatus": ChainStatus, "TickValue": TickValue,
    "ActionType": ActionType, "UpdateTickRate": UpdateTickRate,
})

# One row of a window: the instrument, {field: (text, value)}, {field: TickValue}.
Row = namedtuple("Row", ["instrument", "fields", "ticks"])

_KINDS = {"update": 0, "multi_update": 1, "multi_change": 2, "status": 3, "chain_status": 4,
          "error": 5}

# Which platform channels subscribe on now: the last one made (see norvane.sim, norvane.nats).
_active = [None]


class _ActivePlatform:
    """A platform that channels subscribe on from its construction until close() or the end of
    a with block; the extension restores the one active before."""

    def _activated(self):
        _active[0] = self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        super().close()
        if _active[0] is self:
            _active[0] = None


class Channel(_norvane._Channel):
    """A subscription's settings and handlers. Settings are keyword arguments in snake_case
    (service, sym, syms, fields, fields_per_sym, sorted_field, descending,
    displayed_instruments, begin_index, begin_repetition_index, repetition_elements,
    update_rate), also settable as attributes; ``conflate=True`` merges waiting updates."""

    def __init__(self, conflate=False, **settings):
        super().__init__(conflate)
        for name, value in settings.items():
            if not hasattr(_norvane._Channel, name):
                raise TypeError(f"Channel has no setting {name!r}")
            setattr(self, name, value)

    def __repr__(self):
        what = f"sym={self.sym!r}" if self.sym else f"syms={self.syms!r}"
        return f"<norvane.Channel {what} fields={self.fields!r} subscribed={self.subscribed}>"

    def _on(self, kind, handler):
        if not callable(handler):
            raise TypeError("a handler must be callable")
        self._add(_KINDS[kind], handler)
        return handler

    def on_update(self, handler):
        return self._on("update", handler)

    def on_multi_update(self, handler):
        return self._on("multi_update", handler)

    def on_multi_change(self, handler):
        return self._on("multi_change", handler)

    def on_status(self, handler):
        return self._on("status", handler)

    def on_chain_status(self, handler):
        return self._on("chain_status", handler)

    def on_error(self, handler):
        return self._on("error", handler)

    def remove_handler(self, handler):
        for kind in _KINDS.values():
            self._remove(kind, handler)

    def subscribe(self):
        """Opens the subscription on the active platform; False when the library refused."""
        return self._subscribe(_active[0])

    def window(self):
        """The window as the module keeps it from the change records and updates (a chain or
        list with an on_multi_change handler): a list of Row."""
        return [Row(*row) for row in self._window()]

    def window_frame(self):
        """The window as a pandas DataFrame: the instrument as index, a column per field, raw
        values."""
        import pandas  # only when asked for

        rows = self._window()
        columns = list(self.fields) or sorted({f for _, fields, _ in rows for f in fields})
        data = [[fields.get(c, (None, None))[1] for c in columns] for _, fields, _ in rows]
        frame = pandas.DataFrame(data, columns=columns,
                                 index=pandas.Index([r[0] for r in rows], name="instrument"))
        return frame

    def stats(self):
        return self._stats()

    async def events(self):
        """Every event of this channel as it comes, for asyncio code: the loop dispatches the
        channel when its queue turns readable. A channel not yet subscribed is subscribed here,
        once the iteration's handlers are on it."""
        loop = asyncio.get_running_loop()
        waiting = asyncio.Queue()
        put = waiting.put_nowait  # one bound method, so that it can be removed again
        kinds = ("multi_update", "multi_change", "status", "chain_status", "error")
        for kind in kinds:
            self._add(_KINDS[kind], put)
        if not self.subscribed and not self.subscribe():
            for kind in kinds:
                self._remove(_KINDS[kind], put)
            raise RuntimeError("the library refused the subscription (see the log hook)")
        failure = []

        def ready():
            try:
                self.dispatch(0)
            except BaseException as error:  # noqa: BLE001  (handed to the iterating task)
                failure.append(error)
                waiting.put_nowait(None)

        loop.add_reader(self.fileno(), ready)
        try:
            while True:
                event = await waiting.get()
                if failure:
                    raise failure.pop(0)
                yield event
        finally:
            loop.remove_reader(self.fileno())
            for kind in kinds:
                self._remove(_KINDS[kind], put)
