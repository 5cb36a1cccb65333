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
#endif

namespace Norvane::Python {

namespace {

// A platform made active on construction and until close(); what was active before comes back.
class ActivePlatform {
  public:
    ActivePlatform() = default;
    ActivePlatform(const ActivePlatform&) = delete;
    ActivePlatform& operator=(const ActivePlatform&) = delete;
    virtual ~ActivePlatform() { close(); }

    void activate(Platforms::Platform& platform) {
        m_previous = Platforms::activePlatform();
        Platforms::setActivePlatform(&platform);
        m_active = &platform;
    }
    void close() {
        if (m_active != nullptr && Platforms::activePlatform() == m_active) {
            Platforms::setActivePlatform(m_previous);
        }
        m_active = nullptr;
    }
    bool active() const { return m_active != nullptr && Platforms::activePlatform() == m_active; }

  private:
    Platforms::Platform* m_previous = nullptr;
    Platforms::Platform* m_active = nullptr;
};

class PySimulatedMarket : public ActivePlatform {
  public:
    explicit PySimulatedMarket(Sim::MarketConfig config)
        : m_market(std::make_unique<Sim::SimulatedMarket>(std::move(config))) {
        activate(*m_market);
    }
    ~PySimulatedMarket() override { close(); }
    Sim::SimulatedMarket& market() { return *m_market; }

  private:
    std::unique_ptr<Sim::SimulatedMarket> m_market;
};

std::chrono::milliseconds milliseconds(double seconds) {
    if (!(seconds >= 0)) {
        throw py::value_error("seconds: 0 or more");
    }
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

#ifdef NORVANE_PYTHON_NATS
class PyNatsPlatform : public ActivePlatform {
  public:
    explicit PyNatsPlatform(const Nats::NatsSettings& settings)
        : m_platform(std::make_unique<Nats::NatsPlatform>(settings)) {
        activate(*m_platform);
    }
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

    py::class_<PySimulatedMarket>(m, "SimulatedMarket")
        .def(py::init([](std::uint64_t seed, bool live, int universe, int wideChain,
                         double ticksPerSecond, double churnSeconds) {
                 Norvane::Sim::MarketConfig config;
                 config.seed = seed;
                 config.mode = live ? Norvane::Sim::Mode::Live : Norvane::Sim::Mode::Stepped;
                 config.universeSize = universe;
                 config.wideChainSize = wideChain;
                 config.ticksPerSecond = ticksPerSecond;
                 config.churnInterval = milliseconds(churnSeconds);
                 return std::make_unique<PySimulatedMarket>(std::move(config));
             }),
             py::arg("seed") = 20261222, py::arg("live") = true, py::arg("universe") = 300,
             py::arg("wide_chain") = 5000, py::arg("ticks_per_second") = 4.0,
             py::arg("churn_seconds") = 1.0)
        .def(
            "advance",
            [](PySimulatedMarket& s, double seconds) {
                const std::chrono::milliseconds step = milliseconds(seconds);
                const py::gil_scoped_release release;
                s.market().advance(step);
            },
            py::arg("seconds"), "Moves a stepped market's clock on (and delivers what it made).")
        .def("deliver_pending",
             [](PySimulatedMarket& s) {
                 const py::gil_scoped_release release;
                 s.market().deliverPending();
             })
        .def("chain_members",
             [](PySimulatedMarket& s, const std::string& chain) {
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
        const py::gil_scoped_release release;
        auto queue = std::make_shared<DS::EventQueue>();
        DS::DataStreamChannel channel;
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
                updates += e.SYMsAndFieldsAndValues->size();
            });
        channel.Subscribe();
        s.market().advance(step);
        queue->dispatch();
        updates = 0;
        std::chrono::steady_clock::duration spent{};
        for (int i = 0; i < steps; ++i) {
            s.market().advance(step);
            const auto started = std::chrono::steady_clock::now();
            queue->dispatch();
            spent += std::chrono::steady_clock::now() - started;
        }
        channel.Unsubscribe();
        return std::pair(updates, std::chrono::duration<double>(spent).count());
    });

#ifdef NORVANE_PYTHON_NATS
    py::class_<PyNatsPlatform>(m, "NatsPlatform")
        .def(py::init([](std::optional<std::vector<std::string>> servers) {
                 Norvane::Nats::NatsSettings settings =
                     Norvane::Nats::NatsSettings::fromEnvironment({});
                 if (servers) {
                     settings.servers = *servers;
                 }
                 const py::gil_scoped_release release;
                 return std::make_unique<PyNatsPlatform>(settings);
             }),
             py::arg("servers") = py::none())
        .def(
            "wait_until_ready",
            [](PyNatsPlatform& p, double seconds) {
                const std::chrono::milliseconds timeout = milliseconds(seconds);
                const py::gil_scoped_release release;
                return p.platform().waitUntilReady(timeout);
            },
            py::arg("timeout") = 10.0)
        .def("waiting_for", [](PyNatsPlatform& p) { return p.platform().waitingFor(); })
        .def("field_names", [](PyNatsPlatform& p) { return p.platform().fieldNames(); })
        .def_property_readonly("active", &PyNatsPlatform::active)
        .def("close", &PyNatsPlatform::close);
    m.attr("has_nats") = true;
#else
    m.attr("has_nats") = false;
#endif
}
