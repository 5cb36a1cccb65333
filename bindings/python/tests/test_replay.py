"""A Python host on a recording: a stepped market recorded from Python and replayed gives the
host the same sorted window at every step; a file that is not a recording is refused by name,
and a cut one plays what comes before the cut and says where."""

import pytest

import norvane
from conftest import sorted_chain

pytestmark = pytest.mark.skipif(not norvane._norvane.has_nats,
                                reason="this build has no replay platform")
if norvane._norvane.has_nats:
    import norvane.replay as replay


def windows(platform, steps):
    channel = sorted_chain()
    channel.on_multi_change(lambda e: None)
    channel.on_multi_update(lambda e: None)
    errors = []
    channel.on_error(lambda e: errors.append(e))
    assert channel.subscribe()
    seen = []
    for _ in range(steps):
        platform.advance(0.25)
        channel.dispatch(0)
        seen.append([(row.instrument, row.fields["LAST"]) for row in channel.window()])
    channel.unsubscribe()
    return seen, errors


@pytest.fixture
def recording(market, tmp_path):
    path = tmp_path / "day.nvrec"
    recorder = replay.Recorder(market, str(path), chains=["CHAIN.MAJORS"])
    market.deliver_pending()
    live, _ = windows(market, 12)
    recorder.close()
    assert recorder.stats()["deltas"] > 0
    market.close()
    return path, live


def test_a_replay_gives_the_same_window_at_every_step(recording):
    path, live = recording
    with replay.ReplayPlatform(path, live=False) as played:
        heard, errors = windows(played, 12)
        assert played.stats()["finished"] or played.stats()["at_ms"] > 0
    assert heard == live and not errors


def test_a_foreign_file_is_refused_and_a_cut_one_plays_up_to_the_cut(recording, tmp_path):
    path, live = recording
    text = tmp_path / "prices.csv"
    text.write_text("LAST,BID\n1.0,2.0\n")
    with pytest.raises(RuntimeError, match="prices.csv is not a recording"):
        replay.ReplayPlatform(text, live=False)
    data = path.read_bytes()
    cut = tmp_path / "cut.nvrec"
    cut.write_bytes(data[: len(data) * 2 // 3])
    with replay.ReplayPlatform(cut, live=False) as played:
        heard, errors = windows(played, 12)
        assert "cut short at byte" in played.stats()["damage"]
    assert errors and "cut short" in str(errors[0])
    assert heard[0] == live[0]
