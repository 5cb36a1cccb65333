// The extension module _norvane: records, the channel, and the platforms a Python host makes
// active (the simulated market; the network platform where it is built). The package norvane
// wraps it.
#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "channel.h"
#include "norvane/sim/market.h"
#include "records.h"
#ifdef NORVANE_PYTHON_NATS
#include "norvane/nats/platform.h"
#include "norvane/replay/replay.h"
#endif

namespace Norvane::Python {

namespace {

// A platform made active on construction and until close(); what was active before comes back.
class ActivePlatform {
  public:
    ActivePlatform() = default;
    ActivePlatform(const ActivePlatform&) = delete;
    ActivePlatform& operator=(const ActivePlatform&) = delete;
    // A derived class's members are gone by the time this destructor runs, so a class that owns
    // its platform must call close() in its own destructor first. This call then finds m_active
    // null and does nothing.
    virtual ~ActivePlatform() { close(); }

    // Reads the current platform before replacing it, since close() needs that pointer to put it
    // back. Both pointers are borrowed: the caller keeps the platform alive until close().
    void activate(Platforms::Platform& platform) {
        m_previous = Platforms::activePlatform();
        Platforms::setActivePlatform(&platform);
        m_active = &platform;
    }
    // Restores the previous platform only while this one is still the active one, so a platform
    // activated later by someone else stays in place. A second call does nothing, because m_active
    // is null after the first.
    void close() {
        if (m_active != nullptr && Platforms::activePlatform() == m_active) {
            Platforms::setActivePlatform(m_previous);
        }
        m_active = nullptr;
    }
    // Turns false after close(), and also while another platform has taken this one's place, even
    // though this one has not been closed.
    bool active() const { return m_active != nullptr && Platforms::activePlatform() == m_active; }

  private:
    Platforms::Platform* m_previous = nullptr;
    Platforms::Platform* m_active = nullptr;
};

// Owns the market through a pointer, so the address given to activate() stays the same for the
// life of this object.
class PySimulatedMarket : public ActivePlatform {
  public:
    // Members are initialised in the order they are declared, so m_live reads config.mode before
    // config is moved into the market. Keep m_live declared ahead of m_market.
    explicit PySimulatedMarket(Sim::MarketConfig config)
        : m_live(config.mode == Sim::Mode::Live),
          m_market(std::make_unique<Sim::SimulatedMarket>(std::move(config))) {
        activate(*m_market);
    }
    // Takes the market out of the active slot while m_market still exists; the base destructor
    // would do so only after the market had been freed.
    ~PySimulatedMarket() override { close(); }
    Sim::SimulatedMarket& market() { return *m_market; }
    bool live() const { return m_live; }

  private:
    bool m_live;
    std::unique_ptr<Sim::SimulatedMarket> m_market;
};

// Rounds to the nearest millisecond: 0.25 gives 250 and 0.0004 gives 0. The negated test rejects
// NaN as well as negative numbers, and pybind11 raises the exception in Python as ValueError.
std::chrono::milliseconds milliseconds(double seconds) {
    if (!(seconds >= 0)) {
        throw py::value_error("seconds: 0 or more");
    }
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// advance and deliver_pending of the stepped platform a Python class holds, with the GIL released
// while it delivers (a handler written in Python takes it back).
template <class Holder, class Stepped>
void defineStepping(py::class_<Holder>& cls, Stepped& (Holder::*held)(), const char* advanceDoc) {
    // The member pointer is what lets one template serve both classes: it names the accessor that
    // returns the stepped platform, and each call applies it to the Python object's holder.
    cls.def(
           "advance",
           [held](Holder& holder, double seconds) {
               const std::chrono::milliseconds step = milliseconds(seconds);
               const py::gil_scoped_release release;
               (holder.*held)().advance(step);
           },
           py::arg("seconds"), advanceDoc)
        .def("deliver_pending", [held](Holder& holder) {
            const py::gil_scoped_release release;
            (holder.*held)().deliverPending();
        });
}

#ifdef NORVANE_PYTHON_NATS
// Follows the same pattern as PySimulatedMarket: build the platform, activate it, and close before
// the owning pointer frees it.
class PyReplayPlatform : public ActivePlatform {
  public:
    explicit PyReplayPlatform(Replay::ReplaySettings settings)
        : m_platform(std::make_unique<Replay::ReplayPlatform>(std::move(settings))) {
        activate(*m_platform);
    }
    ~PyReplayPlatform() override { close(); }
    Replay::ReplayPlatform& platform() { return *m_platform; }

  private:
    std::unique_ptr<Replay::ReplayPlatform> m_platform;
};

class PyNatsPlatform : public ActivePlatform {
  public:
    explicit PyNatsPlatform(const Nats::NatsSettings& settings)
        : m_platform(std::make_unique<Nats::NatsPlatform>(settings)) {
        activate(*m_platform);
    }
    // Needed for the same reason as in the other holders: the active pointer must be withdrawn
    // before m_platform is destroyed.
    ~PyNatsPlatform() override { close(); }
    Nats::NatsPlatform& platform() { return *m_platform; }

  private:
    std::unique_ptr<Nats::NatsPlatform> m_platform;
};
#endif

}  // namespace

}  // namespace Norvane::Python

PYBIND11_MODULE(_norvane, m) {
    using namespace Norvane::Python;
    m.doc() = "The Norvane DataStreaming library; use the norvane package.";
    defineRecords(m);
    defineChannel(m);

    py::class_<PySimulatedMarket> marketClass(m, "SimulatedMarket");
    marketClass.def(py::init([](std::uint64_t seed, bool live, int universe, int wideChain,
                                double ticksPerSecond, double churnSeconds) {
                        Norvane::Sim::MarketConfig config;
                        config.seed = seed;
                        config.mode = live ? Norvane::Sim::Mode::Live : Norvane::Sim::Mode::Stepped;
                        config.universeSize = universe;
                        config.wideChainSize = wideChain;
                        config.ticksPerSecond = ticksPerSecond;
                        // Goes through the same check as the stepping calls, so a negative
                        // churn_seconds raises ValueError before a market is built or made active.
                        // The default 1.0 becomes 1000 ms.
                        config.churnInterval = milliseconds(churnSeconds);
                        // The Python object takes ownership, so when Python frees it the
                        // destructor runs and the market stops being the active platform, even if
                        // close() was not called.
                        return std::make_unique<PySimulatedMarket>(std::move(config));
                    }),
                    py::arg("seed") = 20261222, py::arg("live") = true, py::arg("universe") = 300,
                    py::arg("wide_chain") = 5000, py::arg("ticks_per_second") = 4.0,
                    py::arg("churn_seconds") = 1.0);
    defineStepping(marketClass, &PySimulatedMarket::market,
                   "Moves a stepped market's clock on (and delivers what it made).");
    marketClass
        .def("chain_members",
             [](PySimulatedMarket& s, const std::string& chain) {
                 // The members come as UTF-16 strings, so each is wrapped in a Text and converted
                 // to UTF-8 before pybind11 makes the Python list.
                 std::vector<std::string> out;
                 for (const std::u16string& member : s.market().chainMembers(chain)) {
                     out.push_back(utf8(Norvane::Data::DataStreaming::Text(member)));
                 }
                 return out;
             })
        .def("chain_names", [](PySimulatedMarket& s) { return s.market().chainNames(); })
        .def("field_names", [](PySimulatedMarket& s) { return s.market().fieldNames(); })
        .def("instrument_names", [](PySimulatedMarket& s) { return s.market().instrumentNames(); })
        .def_property_readonly("active", &PySimulatedMarket::active)
        .def("close", &PySimulatedMarket::close);

    // The same subscription as a Python host's, with a C++ handler that only counts: what the
    // library's queue carries per second, for the benchmark beside Python's dispatch.
    m.def("_cpp_dispatch_rate", [](PySimulatedMarket& s, const std::string& chain,
                                   const std::vector<std::string>& fields, int steps,
                                   double stepSeconds) {
        namespace DS = Norvane::Data::DataStreaming;
        const std::chrono::milliseconds step = milliseconds(stepSeconds);
        // The arguments are already C++ values and the handlers are C++, so nothing below touches
        // Python. The lock is taken back when the lambda ends, before the returned pair becomes a
        // tuple.
        const py::gil_scoped_release release;
        auto queue = std::make_shared<DS::EventQueue>();
        DS::DataStreamChannel channel;
        // The channel gets its queue before Subscribe(), so the handlers run inside the dispatch()
        // calls below, on this thread, and updates needs no lock.
        channel.set_EventQueue(queue);
        channel.set_Sym(text(chain));
        for (const std::string& field : fields) {
            channel.get_Fields()->emplace_back(text(field));
        }
        channel.set_UpdateRate(DS::UpdateTickRate::FULL_TICK);
        std::size_t updates = 0;
        channel.add_OnMultiChange([](DS::DataStreamChannel&, const DS::MultiChangeEventArgs&) {});
        channel.add_OnMultiUpdate(
            [&updates](DS::DataStreamChannel&, const DS::MultiUpdateEventArgs& e) {
                // Counts the instruments in an event, not the events: one event carrying 300
                // instruments adds 300.
                updates += e.SYMsAndFieldsAndValues->size();
            });
        channel.Subscribe();
        // A warm-up round: what the subscription and the first step deliver is dispatched here,
        // and the count is then reset, so that start-up work stays out of the result.
        s.market().advance(step);
        queue->dispatch();
        updates = 0;
        std::chrono::steady_clock::duration spent{};
        for (int i = 0; i < steps; ++i) {
            s.market().advance(step);
            // The clock starts after advance(), so the time the market spends making ticks is not
            // counted, only the time spent in dispatch().
            const auto started = std::chrono::steady_clock::now();
            queue->dispatch();
            spent += std::chrono::steady_clock::now() - started;
        }
        // The handler refers to updates, which is declared after channel and so destroyed before
        // it. Unsubscribing here ends the subscription while the counter still exists.
        channel.Unsubscribe();
        // Returns the count and the seconds, leaving the division to the caller: 50000 updates in
        // 0.25 s is 200000 per second. With steps at 0 both are zero, so check before dividing.
        return std::pair(updates, std::chrono::duration<double>(spent).count());
    });

#ifdef NORVANE_PYTHON_NATS
    py::class_<PyNatsPlatform>(m, "NatsPlatform")
        .def(py::init([](std::optional<std::vector<std::string>> servers) {
                 // The environment supplies all the settings first, and the servers argument then
                 // replaces only the server list. None keeps the environment's servers, while an
                 // empty list counts as given and replaces them.
                 Norvane::Nats::NatsSettings settings =
                     Norvane::Nats::NatsSettings::fromEnvironment({});
                 if (servers) {
                     settings.servers = *servers;
                 }
                 // Other Python threads can run while the platform is constructed and made active.
                 const py::gil_scoped_release release;
                 return std::make_unique<PyNatsPlatform>(settings);
             }),
             py::arg("servers") = py::none())
        .def(
            "wait_until_ready",
            [](PyNatsPlatform& p, double seconds) {
                const std::chrono::milliseconds timeout = milliseconds(seconds);
                // The wait can last the whole timeout, and holding the lock that long would stall
                // every other Python thread. The seconds are checked before this, so a bad value
                // raises without waiting.
                const py::gil_scoped_release release;
                return p.platform().waitUntilReady(timeout);
            },
            py::arg("timeout") = 10.0)
        .def("waiting_for", [](PyNatsPlatform& p) { return p.platform().waitingFor(); })
        .def("field_names", [](PyNatsPlatform& p) { return p.platform().fieldNames(); })
        .def_property_readonly("active", &PyNatsPlatform::active)
        .def("close", &PyNatsPlatform::close);
    // Tells Python code whether NatsPlatform, ReplayPlatform and Recorder exist, as all three are
    // compiled under the same switch.
    m.attr("has_nats") = true;

    py::class_<PyReplayPlatform> replayClass(m, "ReplayPlatform");
    replayClass.def(py::init([](const std::string& path, double from, double speed, bool live) {
                        Norvane::Replay::ReplaySettings settings;
                        settings.path = path;
                        // The start offset is given in seconds and kept in whole milliseconds:
                        // from_seconds=90.5 becomes 90500. A negative offset raises ValueError
                        // before the replay is opened.
                        settings.from = milliseconds(from);
                        settings.speed = speed;
                        settings.mode = live ? Norvane::Platforms::Mode::Live
                                             : Norvane::Platforms::Mode::Stepped;
                        const py::gil_scoped_release release;
                        return std::make_unique<PyReplayPlatform>(std::move(settings));
                    }),
                    py::arg("path"), py::arg("from_seconds") = 0.0, py::arg("speed") = 1.0,
                    py::arg("live") = true);
    defineStepping(replayClass, &PyReplayPlatform::platform,
                   "Moves a stepped replay's clock on (and delivers what it played).");
    replayClass
        .def("instrument_names", [](PyReplayPlatform& p) { return p.platform().instrumentNames(); })
        .def("chain_names", [](PyReplayPlatform& p) { return p.platform().chainNames(); })
        .def("stats",
             [](PyReplayPlatform& p) {
                 // Takes one copy and fills the dictionary from it, so the values belong to a
                 // single reading. The dictionary does not follow the replay afterwards; call
                 // stats() again for newer figures.
                 const Norvane::Replay::ReplayStats s = p.platform().stats();
                 py::dict out;
                 out["records"] = s.records;
                 out["start_ms"] = s.startMs;
                 out["end_ms"] = s.endMs;
                 out["at_ms"] = s.atMs;
                 out["finished"] = s.finished;
                 out["damage"] = s.damage;
                 return out;
             })
        .def_property_readonly("active", &PyReplayPlatform::active)
        .def("close", &PyReplayPlatform::close);

    // A recorder of a simulated market in this process (norvane-record records any platform).
    py::class_<Norvane::Replay::Recorder>(m, "Recorder")
        .def(py::init([](PySimulatedMarket& market, const std::string& path,
                         std::optional<std::vector<std::string>> instruments,
                         std::optional<std::vector<std::string>> chains) {
                 Norvane::Replay::RecorderSettings settings;
                 settings.path = path;
                 Norvane::Sim::SimulatedMarket& sim = market.market();
                 settings.instruments = instruments.value_or(std::vector<std::string>{});
                 settings.chains = chains.value_or(std::vector<std::string>{});
                 // The whole market is chosen only when both arguments are None. Passing
                 // instruments alone leaves the chain list empty, and an explicit empty list also
                 // counts as a choice.
                 if (!instruments && !chains) {
                     settings.instruments = sim.instrumentNames();
                     settings.chains = sim.chainNames();
                 }
                 settings.fields = sim.fieldNames();
                 settings.services = sim.serviceNames();
                 // The clock refers to the market without owning it, as the recorder itself is
                 // given a reference. The keep_alive<1, 2> below makes the recorder's Python
                 // object hold the market's, so the market cannot be freed first.
                 if (!market.live()) {
                     // A stepped market's own clock, so that a replay steps as it did.
                     settings.clock = [&sim] { return sim.now().count(); };
                 }
                 const py::gil_scoped_release release;
                 return std::make_unique<Norvane::Replay::Recorder>(sim, std::move(settings));
             }),
             py::arg("market"), py::arg("path"), py::arg("instruments") = py::none(),
             py::arg("chains") = py::none(), py::keep_alive<1, 2>())
        .def(
            "close",
            [](Norvane::Replay::Recorder& r) {
                // The file is written without the lock. If close() throws, unwinding takes the
                // lock back before pybind11 turns the exception into a Python one.
                const py::gil_scoped_release release;
                r.close();
            },
            "Writes the last block and the index; raises RuntimeError when the file could not "
            "be written whole.")
        .def("stats", [](Norvane::Replay::Recorder& r) {
            const Norvane::Replay::RecorderStats s = r.stats();
            py::dict out;
            out["images"] = s.images;
            out["deltas"] = s.deltas;
            out["statuses"] = s.statuses;
            out["chain_changes"] = s.chainChanges;
            out["blocks"] = s.blocks;
            out["bytes_written"] = s.bytesWritten;
            out["error"] = s.error;
            return out;
        });
#else
    // Set in this build too, so Python code can test the attribute without first checking that it
    // exists.
    m.attr("has_nats") = false;
#endif
}
