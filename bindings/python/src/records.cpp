// The records' Python classes: conversion on access, the library's printing for repr.
#include "records.h"

#include <pybind11/stl.h>

#include <datetime.h>

#include <map>
#include <memory>

#include "norvane/printing.h"

namespace Norvane::Python {

namespace {

// Filled by registerEnums() and read by enumValue(). The map is never destroyed, because releasing
// its Python references during static destruction could happen after the interpreter has shut
// down. Use it only with the GIL held.
std::map<std::string, py::object>& enumClasses() {
    static auto* classes = new std::map<std::string, py::object>();  // lives as long as Python
    return *classes;
}

}  // namespace

std::string utf8(const DS::Text& text) {
    return DS::ToUtf8(text);
}

DS::Text text(const std::string& utf8) {
    return DS::FromUtf8(utf8);
}

// A Text that tests false becomes None instead of a string. Both branches are cast to py::object
// because the conditional operator needs one common type.
py::object textOrNone(const DS::Text& text) {
    return text ? py::object(py::str(DS::ToUtf8(text))) : py::object(py::none());
}

// Must be called with the GIL held. PyDateTimeAPI is a static pointer private to this source file
// and stays null until the import macro runs, so the first call loads it and later calls reuse it.
py::object rawValue(const DS::RawFieldValue& value) {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
    }
    const PyDateTime_CAPI* api = PyDateTimeAPI;
    if (api == nullptr) {
        // A failed import leaves its Python error set, and this exception picks that error up and
        // carries it to the caller.
        throw py::error_already_set();  // datetime could not be imported
    }
    // std::visit needs an overload for every type the variant can hold, so a new alternative in
    // RawFieldValue needs one here as well. The empty alternative becomes None.
    struct Visitor {
        const PyDateTime_CAPI* api;
        py::object operator()(std::monostate) const { return py::none(); }
        py::object operator()(double v) const { return py::float_(v); }
        py::object operator()(std::int64_t v) const { return py::int_(v); }
        py::object operator()(const std::u16string& v) const {
            return py::str(DS::ToUtf8(DS::Text(v)));
        }
        // The C API returns a new reference, so it is stolen, not borrowed; borrowing would add a
        // second count and leak the date.
        py::object operator()(const DS::OnlyDate& v) const {
            return py::reinterpret_steal<py::object>(
                api->Date_FromDate(v.year(), v.month(), v.day(), api->DateType));
        }
        // The result has zero microseconds and no time zone: 13:05:09 becomes datetime.time(13, 5,
        // 9).
        py::object operator()(const DS::OnlyTime& v) const {
            return py::reinterpret_steal<py::object>(
                api->Time_FromTime(v.hour(), v.minute(), v.second(), 0, Py_None, api->TimeType));
        }
    };
    return std::visit(Visitor{api}, value);
}

// Each field name maps to a pair of formatted text and raw value, either of which can be None. If
// a name occurs twice in the list, the later entry wins.
py::dict fields(const DS::FieldValueList& list) {
    py::dict out;
    for (const auto& [description, value] : list) {
        out[py::str(utf8(description.FieldName))] =
            py::make_tuple(textOrNone(value.FormattedValue), rawValue(value.RawValue));
    }
    return out;
}

// Borrowing adds a reference, so the map keeps each class alive after the caller's dictionary is
// gone. Registering a name again replaces its class, and names not mentioned stay as they were.
void registerEnums(py::dict classes) {
    for (const auto& [name, cls] : classes) {
        enumClasses()[py::str(name)] = py::reinterpret_borrow<py::object>(cls);
    }
}

// Calls the registered class with the number, as Python's enums expect for a lookup by value; an
// exception from that call passes on to the caller. With no class under that exact name, the
// result is the plain integer.
py::object enumValue(const char* name, int value) {
    const auto found = enumClasses().find(name);
    return found == enumClasses().end() ? py::object(py::int_(value)) : found->second(value);
}

// The properties convert each time they are read, so reading fields twice builds two dictionaries,
// and changing one does not alter the record. Code that needs the values repeatedly should keep
// the first result.
void defineRecords(py::module_& m) {
    py::class_<DS::UpdateEventArgs>(m, "Update")
        .def_property_readonly(
            "instrument", [](const DS::UpdateEventArgs& e) { return textOrNone(e.Instrument); })
        .def_property_readonly("fields",
                               [](const DS::UpdateEventArgs& e) {
                                   return e.FieldsAndValues ? fields(*e.FieldsAndValues)
                                                            : py::dict();
                               })
        .def("__repr__", [](const DS::UpdateEventArgs& e) { return DS::ToString(e); });

    py::class_<DS::MultiUpdateEventArgs>(m, "MultiUpdate")
        .def_property_readonly(
            "items",
            [](const DS::MultiUpdateEventArgs& e) {
                // A list of pairs, not a dictionary, keeps the order and any repeated instrument.
                // An event with no list gives an empty one.
                py::list out;
                if (e.SYMsAndFieldsAndValues) {
                    for (const auto& [instrument, list] : *e.SYMsAndFieldsAndValues) {
                        out.append(py::make_tuple(textOrNone(instrument), fields(list)));
                    }
                }
                return out;
            },
            "(instrument, {field: (text, value)}) per instrument, in the order raised")
        .def("__len__",
             [](const DS::MultiUpdateEventArgs& e) {
                 // Agrees with items, giving 0 when the event has no list, but counts without
                 // converting anything to Python.
                 return e.SYMsAndFieldsAndValues ? e.SYMsAndFieldsAndValues->size() : 0;
             })
        .def("__repr__", [](const DS::MultiUpdateEventArgs& e) { return DS::ToString(e); });

    py::class_<DS::ChangeItem>(m, "Change")
        .def_property_readonly("instrument",
                               [](const DS::ChangeItem& c) { return textOrNone(c.strInstrument); })
        .def_property_readonly(
            "previous", [](const DS::ChangeItem& c) { return textOrNone(c.strPreviousInstrument); })
        .def_readonly("index", &DS::ChangeItem::Index)
        .def_property_readonly("action",
                               [](const DS::ChangeItem& c) {
                                   // The name must match the key passed to _register_enums
                                   // exactly, or Python gets a bare integer; the same holds for
                                   // the two status properties below.
                                   return enumValue("ActionType", static_cast<int>(c.Action));
                               })
        .def("__repr__", [](const DS::ChangeItem& c) { return DS::ToString(c); });

    py::class_<DS::MultiChangeEventArgs>(m, "MultiChange")
        .def_property_readonly("changes",
                               [](const DS::MultiChangeEventArgs& e) {
                                   // A missing list reads as an empty one, so Python code can loop
                                   // over changes without testing for None.
                                   return e.MultiChangeList ? *e.MultiChangeList
                                                            : DS::ChangeItemList{};
                               })
        .def("__repr__", [](const DS::MultiChangeEventArgs& e) { return DS::ToString(e); });

    py::class_<DS::StatusEventArgs>(m, "Status")
        .def_property_readonly(
            "instrument", [](const DS::StatusEventArgs& e) { return textOrNone(e.Instrument); })
        .def_property_readonly("status",
                               [](const DS::StatusEventArgs& e) {
                                   return enumValue("SymStatus", static_cast<int>(e.Status));
                               })
        .def("__repr__", [](const DS::StatusEventArgs& e) { return DS::ToString(e); });

    py::class_<DS::ChainStatusEventArgs>(m, "ChainStatus")
        .def_readonly("is_chain", &DS::ChainStatusEventArgs::IsChain)
        .def_readonly("index", &DS::ChainStatusEventArgs::Index)
        .def_property_readonly("status",
                               [](const DS::ChainStatusEventArgs& e) {
                                   return enumValue("ChainStatus", static_cast<int>(e.Status));
                               })
        .def("__repr__", [](const DS::ChainStatusEventArgs& e) { return DS::ToString(e); });

    py::class_<DS::GenericMessageErrorEventArgs>(m, "Error")
        .def_readonly("code", &DS::GenericMessageErrorEventArgs::ErrorCode)
        .def_property_readonly(
            "description",
            [](const DS::GenericMessageErrorEventArgs& e) { return textOrNone(e.Description); })
        .def("__repr__", [](const DS::GenericMessageErrorEventArgs& e) { return DS::ToString(e); });

    // Call this before reading actions or statuses if they are to arrive as enum members; values
    // read earlier remain integers.
    m.def("_register_enums", &registerEnums);
}

}  // namespace Norvane::Python
