"""What a Python host relies on: handlers only inside dispatch, on its thread; the queue's fd;
asyncio; errors out of dispatch after the other handlers; Ctrl-C; channels going inside their
own handlers; the GIL released while waiting; records and the window as Python values."""

import asyncio
import datetime
import gc
import os
import select
import signal
import threading
import time

import pytest

import norvane
from conftest import sorted_chain


def test_settings_are_keywords_and_attributes():
    channel = norvane.Channel(sym="CHAIN.TECH", fields=["LAST"], displayed_instruments=7)
    assert (channel.sym, channel.fields, channel.displayed_instruments) == ("CHAIN.TECH", ["LAST"], 7)
    channel.syms = ["A.NV", "B.NV"]
    channel.sorted_field = "LAST"
    assert channel.syms == ["A.NV", "B.NV"] and channel.sorted_field == "LAST"
    with pytest.raises(TypeError):
        norvane.Channel(no_such_setting=1)
    channel.update_rate = norvane.UpdateTickRate.HIGH
    assert channel.update_rate is norvane.UpdateTickRate.HIGH
    with pytest.raises(ValueError):
        channel.update_rate = 9


def test_handlers_run_only_inside_dispatch_on_the_calling_thread(market):
    heard = []
    channel = sorted_chain()
    channel.on_multi_update(lambda e: heard.append(threading.get_ident()))
    channel.on_multi_change(lambda e: heard.append(threading.get_ident()))
    assert channel.subscribe()
    market.advance(1.0)
    assert heard == []  # queued, not run
    assert channel.dispatch(0) > 0
    assert heard and set(heard) == {threading.get_ident()}


def test_fileno_is_readable_exactly_while_events_wait(market):
    channel = sorted_chain()
    channel.on_multi_update(lambda e: None)
    channel.on_multi_change(lambda e: None)
    assert channel.subscribe()

    def readable():
        return bool(select.select([channel.fileno()], [], [], 0)[0])

    market.advance(0.5)
    assert readable()
    channel.dispatch(0)
    assert not readable()
    market.advance(0.5)
    assert readable()


def test_records_are_python_values(market):
    changes, updates, statuses = [], [], []
    channel = norvane.Channel(sym="CHAIN.MAJORS", fields=["LAST", "VOLUME", "TRDDATE", "TRDTIME",
                                                         "NAME"],
                              sorted_field="LAST", displayed_instruments=3)
    channel.on_multi_change(changes.append)
    channel.on_multi_update(updates.append)
    channel.on_status(statuses.append)
    assert channel.subscribe()
    market.advance(1.0)
    channel.dispatch(0)
    change = changes[0].changes[0]
    assert change.action is norvane.ActionType.ADD_ITEM and change.index == 0
    assert repr(changes[0]).startswith("changes: ADD_ITEM #0")
    instrument, fields = updates[0].items[0]
    kinds = {name: type(value) for name, (text, value) in fields.items()}
    assert kinds == {"LAST": float, "VOLUME": int, "TRDDATE": datetime.date,
                     "TRDTIME": datetime.time, "NAME": str}
    assert all(isinstance(text, str) for text, _ in fields.values())
    assert statuses and statuses[0].status is norvane.SymStatus.OK


def test_the_window_and_its_frame_follow_the_records(market):
    pandas = pytest.importorskip("pandas")
    channel = sorted_chain()
    channel.on_multi_change(lambda e: None)
    channel.on_multi_update(lambda e: None)
    assert channel.subscribe()
    for _ in range(8):
        market.advance(0.25)
        channel.dispatch(0)
    rows = channel.window()
    assert len(rows) == 5
    lasts = [row.fields["LAST"][1] for row in rows]
    assert lasts == sorted(lasts, reverse=True)
    frame = channel.window_frame()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.index) == [row.instrument for row in rows]
    assert list(frame.columns) == ["LAST", "BID", "TRDTIME"]
    assert list(frame["LAST"]) == lasts


def test_an_error_comes_out_of_dispatch_after_the_other_handlers_ran(market):
    ran = []

    def failing(e):
        raise RuntimeError("from a handler")

    channel = sorted_chain()
    channel.on_multi_change(failing)
    channel.on_multi_change(lambda e: ran.append("second"))
    channel.on_multi_update(lambda e: ran.append("update"))
    assert channel.subscribe()
    market.advance(1.0)
    with pytest.raises(RuntimeError, match="from a handler"):
        channel.dispatch(0)
    assert "second" in ran and "update" in ran  # the rest of that dispatch ran too


def test_ctrl_c_interrupts_a_waiting_dispatch(market):
    channel = sorted_chain()
    channel.on_multi_update(lambda e: None)
    channel.on_multi_change(lambda e: None)
    assert channel.subscribe()
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        channel.dispatch(60)
    assert time.monotonic() - started < 30
    timer.join()


def test_the_gil_is_released_while_dispatch_waits(market):
    channel = sorted_chain()
    channel.on_multi_update(lambda e: None)
    channel.on_multi_change(lambda e: None)
    assert channel.subscribe()
    waiting = threading.Event()

    def another_thread():
        # Python code of its own: it runs only if the waiting dispatch let the GIL go, and what
        # it makes is what ends that wait.
        waiting.wait()
        time.sleep(0.05)
        market.advance(0.5)

    worker = threading.Thread(target=another_thread)
    worker.start()
    waiting.set()
    started = time.monotonic()
    ran = channel.dispatch(60)
    worker.join()
    assert ran > 0
    assert time.monotonic() - started < 30


def test_a_channel_may_unsubscribe_inside_its_own_handler(market):
    heard = []
    channel = sorted_chain()

    def handler(e):
        heard.append(e)
        channel.unsubscribe()

    channel.on_multi_change(handler)
    channel.on_multi_update(handler)
    assert channel.subscribe()
    market.advance(1.0)
    channel.dispatch(0)
    assert len(heard) == 1  # nothing more of a withdrawn subscription
    assert not channel.subscribed


def test_a_channel_whose_last_reference_goes_inside_its_handler_goes_after_the_dispatch(market):
    import weakref

    holder = {"channel": sorted_chain()}
    holder["channel"].on_multi_change(lambda e: holder.pop("channel", None))
    holder["channel"].on_multi_update(lambda e: None)
    assert holder["channel"].subscribe()
    gone = weakref.ref(holder["channel"])
    market.advance(1.0)
    holder["channel"].dispatch(0)
    gc.collect()
    assert gone() is None
    market.advance(1.0)  # nothing of it is left to deliver to


def test_asyncio_iterates_the_events_while_another_task_runs(market):
    async def main():
        channel = sorted_chain()
        ticks = [0]

        async def other():
            while True:
                ticks[0] += 1
                await asyncio.sleep(0.001)

        async def feed():
            for _ in range(8):
                await asyncio.sleep(0.01)
                market.advance(0.25)

        background = asyncio.create_task(other())
        stepping = asyncio.create_task(feed())
        seen = []
        async for event in channel.events():
            seen.append(event)
            if len(seen) >= 10:
                break
        await stepping
        background.cancel()
        return seen, ticks[0]

    seen, ticks = asyncio.run(main())
    assert any(isinstance(e, norvane.MultiChange) for e in seen)
    assert any(isinstance(e, norvane.MultiUpdate) for e in seen)
    assert ticks > 0


def test_subscribing_again_and_again_leaks_nothing(market):
    import tracemalloc

    def cycles(count):
        for _ in range(count):
            channel = sorted_chain()
            channel.on_multi_change(lambda e: None)
            channel.on_multi_update(lambda e: None)
            channel.subscribe()
            channel.unsubscribe()

    def rss_kb():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS"))

    cycles(1000)  # warm: caches, the allocator's arenas
    gc.collect()
    tracemalloc.start()
    before_py = tracemalloc.get_traced_memory()[0]
    before_rss = rss_kb()
    cycles(10000)
    gc.collect()
    after_py = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert after_py - before_py < 200_000
    assert rss_kb() - before_rss < 20_000
