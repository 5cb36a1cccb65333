// The Python channel: the library's channel, always on an event queue of its own, so that
// handlers run only inside dispatch(), on the thread that calls it, with the GIL; nothing calls
// Python from a library thread. dispatch() releases the GIL while it waits.
#include "channel.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>

#include "norvane/printing.h"
#include "records.h"

namespace Norvane::Python {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait inside dispatch() lasts at most: Ctrl-C is seen between two.
constexpr std::chrono::milliseconds kSignalCheck{50};

// Keeps order and length, so entry i of the Python list is entry i of the channel's list.
std::vector<std::string> texts(const DS::TextList& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const DS::Text& t : list) {
        out.push_back(utf8(t));
    }
    return out;
}

// Only FieldName crosses to Python; whatever else a description holds is not visible there.
std::vector<std::string> names(const DS::FieldList& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const DS::FieldDescription& f : list) {
        out.push_back(utf8(f.FieldName));
    }
    return out;
}

// The inverse of names(): each description is built from its name alone, so assigning a list just
// read gives fresh descriptions with the same names. The parameter hides the function names()
// inside this body.
DS::FieldList fieldList(const std::vector<std::string>& names) {
    DS::FieldList out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        out.emplace_back(text(name));
    }
    return out;
}

}  // namespace

// The queue is attached before a handler can be added or a subscription opened through this
// object. It is kept in m_queue too, because dispatch(), fileno() and stats() work on the queue
// directly.
Channel::Channel(bool conflate)
    : m_channel(std::make_shared<DS::DataStreamChannel>()),
      m_queue(std::make_shared<DS::EventQueue>(DS::EventQueueOptions{conflate})) {
    m_channel->set_EventQueue(m_queue);
}

// The body runs before the members are destroyed, so m_handlers and m_window still exist while
// Dispose() runs.
Channel::~Channel() {
    // Nothing of the subscription runs after this: the handlers below use this object.
    m_channel->Dispose();
}

std::string Channel::service() const {
    return utf8(m_channel->get_Service());
}
void Channel::setService(const std::string& value) {
    m_channel->set_Service(text(value));
}
std::string Channel::serviceName() const {
    return utf8(m_channel->get_ServiceName());
}
void Channel::setServiceName(const std::string& value) {
    m_channel->set_ServiceName(text(value));
}
// An empty symbol reads as None, so Python sees no difference between a symbol that is not set and
// one set to "".
std::optional<std::string> Channel::sym() const {
    const std::u16string& sym = m_channel->get_Sym();
    return sym.empty() ? std::nullopt : std::optional(utf8(sym));
}
void Channel::setSym(const std::optional<std::string>& value) {
    m_channel->set_Sym(value ? text(*value) : std::nullopt);
}
// Python gets a copy: appending to the returned list leaves the channel as it was, and a change
// has to be assigned back to the property. The same holds for fields and fields_per_sym.
std::vector<std::string> Channel::syms() const {
    return texts(*m_channel->get_Syms());
}
// The new list is complete before it replaces the channel's, so if a conversion throws, the old
// symbols stay in place.
void Channel::setSyms(const std::vector<std::string>& value) {
    DS::TextList list;
    for (const std::string& s : value) {
        list.push_back(text(s));
    }
    *m_channel->get_Syms() = std::move(list);
}
std::vector<std::string> Channel::fields() const {
    return names(*m_channel->get_Fields());
}
void Channel::setFields(const std::vector<std::string>& value) {
    *m_channel->get_Fields() = fieldList(value);
}
std::vector<std::vector<std::string>> Channel::fieldsPerSym() const {
    std::vector<std::vector<std::string>> out;
    for (const DS::FieldList& list : *m_channel->get_FieldsPerSym()) {
        out.push_back(names(list));
    }
    return out;
}
void Channel::setFieldsPerSym(const std::vector<std::vector<std::string>>& value) {
    DS::FieldListPerSym lists;
    for (const auto& list : value) {
        lists.push_back(fieldList(list));
    }
    *m_channel->get_FieldsPerSym() = std::move(lists);
}
std::optional<std::string> Channel::sortedField() const {
    const auto& field = m_channel->get_SortedField();
    return field == nullptr ? std::nullopt : std::optional(utf8(field->FieldName));
}
void Channel::setSortedField(const std::optional<std::string>& value) {
    m_channel->set_SortedField(value ? std::make_shared<DS::FieldDescription>(text(*value))
                                     : nullptr);
    // A sort field needs a direction, so NONE becomes ascending. A direction already chosen is
    // kept, which lets Python set descending and sorted_field in either order. Passing None clears
    // the field and leaves the direction alone.
    if (value && m_channel->get_SortDirection() == DS::SortingDirection::NONE) {
        m_channel->set_SortDirection(DS::SortingDirection::ASCENDING);
    }
}
// False covers both ASCENDING and NONE. The setter writes ASCENDING for false, so assigning False
// to a channel without a direction does change it.
bool Channel::descending() const {
    return m_channel->get_SortDirection() == DS::SortingDirection::DESCENDING;
}
void Channel::setDescending(bool value) {
    m_channel->set_SortDirection(value ? DS::SortingDirection::DESCENDING
                                       : DS::SortingDirection::ASCENDING);
}
int Channel::updateRate() const {
    return static_cast<int>(m_channel->get_UpdateRate());
}
void Channel::setUpdateRate(int value) {
    // Checked before the cast, so that only numbers from 0 to FULL_TICK inclusive become an
    // UpdateTickRate; others raise ValueError and leave the rate unchanged.
    if (value < 0 || value > static_cast<int>(DS::UpdateTickRate::FULL_TICK)) {
        throw py::value_error("update_rate: one of UpdateTickRate (LOW, MEDIUM, HIGH, FULL_TICK)");
    }
    m_channel->set_UpdateRate(static_cast<DS::UpdateTickRate>(value));
}

void Channel::addHandler(Kind kind, py::function handler) {
    m_handlers[kind].push_back(std::move(handler));
    // Before the subscription opens the handler is only stored, and subscribe() registers its
    // kind. On an open subscription that step has passed, so a first handler of a kind is
    // registered here.
    if (m_channel->isSubscriptionOpened()) {
        registerKind(kind);
    }
}

// Matches by object identity, not equality, so the caller must pass the very object it added. One
// call removes one entry: a handler added twice needs two calls. An unknown handler is ignored.
// The library registration stays, and callAll() then finds an empty list.
void Channel::removeHandler(Kind kind, const py::object& handler) {
    auto& list = m_handlers[kind];
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const py::function& f) { return f.is(handler); });
    if (found != list.end()) {
        list.erase(found);
    }
}

void Channel::callAll(Kind kind, const py::object& event) {
    // A copy: a handler may add or remove handlers.
    const std::vector<py::function> handlers = m_handlers[kind];
    // Working from the copy, a handler removed during this event is still called for it, and one
    // added during it first runs for the next event.
    for (const py::function& handler : handlers) {
        try {
            handler(event);
        } catch (py::error_already_set& error) {
            // The others still run; the first error comes out of dispatch().
            if (!m_pending) {
                // Held here until dispatch() rethrows it. If the first and third of three handlers
                // raise, the first error is kept, the second handler still runs, and the third's
                // error is dropped.
                m_pending = std::move(error);
            }
        }
    }
}

// Puts one library handler per kind on the channel, however many Python handlers there are;
// callAll() fans out to them. Without the flag, a second subscribe() would register again and each
// Python handler would run twice per event. The flag stays set after handlers are removed.
void Channel::registerKind(Kind kind) {
    if (m_registered[kind]) {
        return;
    }
    m_registered[kind] = true;
    switch (kind) {
        case Update:
            m_channel->add_OnUpdate([this](DS::DataStreamChannel&, const DS::UpdateEventArgs& e) {
                // dispatch() has released the GIL by the time this runs, so it must be taken back
                // before the event is cast or a handler is called.
                const py::gil_scoped_acquire gil;
                callAll(Update, py::cast(e));
            });
            break;
        case MultiUpdate:
            m_channel->add_OnMultiUpdate(
                [this](DS::DataStreamChannel&, const DS::MultiUpdateEventArgs& e) {
                    const py::gil_scoped_acquire gil;
                    // Applied before the handlers run, so a handler that reads the window already
                    // sees this event in it.
                    m_window.apply(e);
                    callAll(MultiUpdate, py::cast(e));
                });
            break;
        case MultiChange:
            m_channel->add_OnMultiChange(
                [this](DS::DataStreamChannel&, const DS::MultiChangeEventArgs& e) {
                    const py::gil_scoped_acquire gil;
                    // Only the two multi kinds feed m_window. With neither registered, no event
                    // reaches it and window() shows what subscribe() put there.
                    m_window.apply(e);
                    callAll(MultiChange, py::cast(e));
                });
            break;
        case Status:
            m_channel->add_OnStatus([this](DS::DataStreamChannel&, const DS::StatusEventArgs& e) {
                const py::gil_scoped_acquire gil;
                callAll(Status, py::cast(e));
            });
            break;
        case ChainStatus:
            m_channel->add_OnChainStatus(
                [this](DS::DataStreamChannel&, const DS::ChainStatusEventArgs& e) {
                    const py::gil_scoped_acquire gil;
                    callAll(ChainStatus, py::cast(e));
                });
            break;
        case Error:
            m_channel->add_OnGenericMessageError(
                [this](DS::DataStreamChannel&, const DS::GenericMessageErrorEventArgs& e) {
                    const py::gil_scoped_acquire gil;
                    callAll(Error, py::cast(e));
                });
            break;
        default:
            break;
    }
}

bool Channel::subscribe(py::object platform) {
    // The library picks its form by the handlers a channel has, as for a C++ host: only the
    // kinds with a Python handler are registered.
    for (int kind = 0; kind < KindCount; ++kind) {
        if (!m_handlers[kind].empty()) {
            registerKind(static_cast<Kind>(kind));
        }
    }
    // The window's members before the first event: the listed symbols in order, or none when a
    // single symbol is set. With a sort field, only the first DisplayedInstruments of them count:
    // five symbols and a limit of 2 give two rows, while without a sort field all five go in.
    std::vector<std::u16string> initial;
    if (m_channel->get_Sym().empty()) {
        const std::int32_t displayed =
            m_channel->get_SortedField() != nullptr ? m_channel->get_DisplayedInstruments() : -1;
        for (const DS::Text& sym : *m_channel->get_Syms()) {
            // A negative limit means no limit. The comparison is safe between signed and unsigned,
            // and a limit of 0 stops before the first symbol.
            if (displayed >= 0 && std::cmp_greater_equal(initial.size(), displayed)) {
                break;
            }
            // A null symbol becomes an empty name instead of being skipped, so the symbols after
            // it keep their positions.
            initial.push_back(sym.value_or(u""));
        }
    }
    // Done before Subscribe(), so that no event of the new subscription can be applied to the old
    // contents.
    m_window.reset(std::move(initial));
    // Holds a Python reference, so the platform object stays alive while the channel may use it.
    // unsubscribe() does not drop it; the next subscribe() replaces it.
    m_platform = std::move(platform);
    return m_channel->Subscribe();
}

void Channel::unsubscribe() {
    m_channel->Unsubscribe();
}
void Channel::pause() {
    m_channel->Pause();
}
void Channel::resume() {
    m_channel->Resume();
}
void Channel::setSorting(const std::string& field, bool descendingOrder, int window) {
    m_channel->SetSortingAndFilter(
        DS::FieldDescription(text(field)),
        descendingOrder ? DS::SortingDirection::DESCENDING : DS::SortingDirection::ASCENDING,
        window);
}
void Channel::resetSorting() {
    m_channel->ResetSortingAndFilter();
}

// Waits in slices of at most kSignalCheck and returns after the first slice that ran something, or
// at the deadline with 0. For a timeout of 0.12 with no events, the slices are roughly 50, 50 and
// 20 ms.
std::size_t Channel::dispatch(double timeout) {
    if (timeout < 0) {
        throw py::value_error("timeout: seconds, 0 or more");
    }
    // The cap keeps the conversion in range: 1e9 seconds is 1e18 ns, which fits a 64-bit count,
    // while a huge or infinite timeout would overflow it.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::min(timeout, 1e9)));
    std::size_t ran = 0;
    for (;;) {
        // Clamped at zero because the deadline may have just passed. The cast truncates, so with
        // less than a millisecond left the queue is polled without waiting.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - Clock::now(), Clock::duration::zero()));
        {
            // The inner block ends the release before the checks below, which touch Python state
            // and need the GIL.
            const py::gil_scoped_release release;
            ran += m_queue->dispatch(std::min(left, kSignalCheck));
        }
        if (m_pending) {
            // Moved out and cleared before the throw, so the next dispatch() does not raise the
            // same error again. The count of handlers run is lost to the caller in this case.
            py::error_already_set error = std::move(*m_pending);
            m_pending.reset();
            throw error;
        }
        // A nonzero result means a Python signal handler raised, as Ctrl-C does by default; the
        // exception is already set and error_already_set carries it out.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        // Tested after the queue has been served, so a timeout of 0 still makes one pass over the
        // waiting events.
        if (ran > 0 || Clock::now() >= deadline) {
            return ran;
        }
    }
}

// Python's select and selectors modules accept an object that has a fileno() method, so a channel
// can be passed to them directly.
int Channel::fileno() const {
    return m_queue->fd();
}

// Builds a new list on each call, so Python may change it without touching m_window. A row is
// (instrument, values, ticks); both dicts have the same field names as keys, values giving
// (formatted text, raw value) and ticks a TickValue.
py::list Channel::window() const {
    py::list rows;
    for (const DS::SortedWindow::Row& row : m_window.rows()) {
        py::dict values;
        py::dict ticks;
        for (const auto& [name, cell] : row.fields) {
            const py::str key(utf8(DS::Text(name)));
            values[key] = py::make_tuple(textOrNone(cell.value.FormattedValue),
                                         rawValue(cell.value.RawValue));
            ticks[key] = enumValue("TickValue", static_cast<int>(cell.tick));
        }
        rows.append(py::make_tuple(utf8(DS::Text(row.instrument)), values, ticks));
    }
    return rows;
}

// All four numbers come from one stats() call on the queue, not from four separate reads.
py::dict Channel::stats() const {
    const DS::EventQueueStats s = m_queue->stats();
    py::dict out;
    out["queued"] = s.queued;
    out["dispatched"] = s.dispatched;
    out["waiting"] = s.waiting;
    out["dropped"] = s.dropped;
    return out;
}

void defineChannel(py::module_& m) {
    py::class_<Channel>(m, "_Channel")
        .def(py::init<bool>(), py::arg("conflate") = false)
        .def_property("service", &Channel::service, &Channel::setService)
        .def_property("service_name", &Channel::serviceName, &Channel::setServiceName)
        .def_property("sym", &Channel::sym, &Channel::setSym)
        .def_property("syms", &Channel::syms, &Channel::setSyms)
        .def_property("fields", &Channel::fields, &Channel::setFields)
        .def_property("fields_per_sym", &Channel::fieldsPerSym, &Channel::setFieldsPerSym)
        .def_property("sorted_field", &Channel::sortedField, &Channel::setSortedField)
        .def_property("descending", &Channel::descending, &Channel::setDescending)
        .def_property(
            "update_rate",
            [](const Channel& c) { return enumValue("UpdateTickRate", c.updateRate()); },
            &Channel::setUpdateRate)
        .def_property(
            "displayed_instruments",
            [](const Channel& c) { return c.raw().get_DisplayedInstruments(); },
            [](Channel& c, int v) { c.raw().set_DisplayedInstruments(v); })
        .def_property(
            "begin_index", [](const Channel& c) { return c.raw().get_BeginIndex(); },
            [](Channel& c, int v) { c.raw().set_BeginIndex(v); })
        .def_property(
            "begin_repetition_index",
            [](const Channel& c) { return c.raw().get_BeginRepetitionIndex(); },
            [](Channel& c, int v) { c.raw().set_BeginRepetitionIndex(v); })
        .def_property(
            "repetition_elements",
            [](const Channel& c) { return c.raw().get_RepetitionElements(); },
            [](Channel& c, int v) { c.raw().set_RepetitionElements(v); })
        .def_property_readonly("subscribed",
                               [](const Channel& c) { return c.raw().isSubscriptionOpened(); })
        .def("_add",
             [](Channel& c, int kind, py::function f) {
                 // The integer must be a Channel::Kind value: it selects the handler list here and
                 // the case in registerKind().
                 c.addHandler(static_cast<Channel::Kind>(kind), std::move(f));
             })
        .def("_remove",
             [](Channel& c, int kind, const py::object& f) {
                 c.removeHandler(static_cast<Channel::Kind>(kind), f);
             })
        .def("_subscribe", &Channel::subscribe)
        .def("unsubscribe", &Channel::unsubscribe)
        .def("pause", &Channel::pause)
        .def("resume", &Channel::resume)
        .def("set_sorting", &Channel::setSorting, py::arg("field"), py::arg("descending") = false,
             py::arg("window") = -1)
        .def("reset_sorting", &Channel::resetSorting)
        .def("dispatch", &Channel::dispatch, py::arg("timeout") = 0.0,
             "Runs the handlers of the events waiting, waiting up to timeout seconds for the "
             "first; returns how many ran. The GIL is released while it waits.")
        .def("fileno", &Channel::fileno)
        .def("_window", &Channel::window)
        .def("_stats", &Channel::stats);
}

}  // namespace Norvane::Python
