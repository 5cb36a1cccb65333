// The Python channel's C++ side: settings, handler lists of Python callables, the queue it
// always runs on, and the window copy the module keeps for window().
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvane/channel.h"
#include "norvane/window.h"

namespace Norvane::Python {

namespace py = pybind11;
namespace DS = Data::DataStreaming;

// Threads: every call comes from Python with the GIL held; the handlers run inside dispatch(), on
// its thread, after taking the GIL back. The library's threads only queue events.
class Channel {
  public:
    enum Kind { Update, MultiUpdate, MultiChange, Status, ChainStatus, Error, KindCount };

    explicit Channel(bool conflate);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::string service() const;
    void setService(const std::string& value);
    std::string serviceName() const;
    void setServiceName(const std::string& value);
    std::optional<std::string> sym() const;
    void setSym(const std::optional<std::string>& value);
    std::vector<std::string> syms() const;
    void setSyms(const std::vector<std::string>& value);
    std::vector<std::string> fields() const;
    void setFields(const std::vector<std::string>& value);
    std::vector<std::vector<std::string>> fieldsPerSym() const;
    void setFieldsPerSym(const std::vector<std::vector<std::string>>& value);
    std::optional<std::string> sortedField() const;
    void setSortedField(const std::optional<std::string>& value);
    bool descending() const;
    void setDescending(bool value);
    int updateRate() const;
    void setUpdateRate(int value);
    DS::DataStreamChannel& raw() const { return *m_channel; }

    void addHandler(Kind kind, py::function handler);
    void removeHandler(Kind kind, const py::object& handler);

    // platform: the active platform's Python object, kept while subscribed.
    bool subscribe(py::object platform);
    void unsubscribe();
    void pause();
    void resume();
    void setSorting(const std::string& field, bool descending, int window);
    void resetSorting();

    std::size_t dispatch(double timeout);
    int fileno() const;
    py::list window() const;
    py::dict stats() const;

  private:
    void registerKind(Kind kind);
    void callAll(Kind kind, const py::object& event);

    std::shared_ptr<DS::DataStreamChannel> m_channel;
    std::shared_ptr<DS::EventQueue> m_queue;
    std::array<std::vector<py::function>, KindCount> m_handlers;
    std::array<bool, KindCount> m_registered{};
    std::optional<py::error_already_set> m_pending;
    DS::SortedWindow m_window;
    py::object m_platform;
};

void defineChannel(py::module_& m);

}  // namespace Norvane::Python
