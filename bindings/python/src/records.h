// The library's records as Python sees them: each event a small object that keeps the record it
// came from (its lists are shared, not copied) and converts on access; fields as
// {name: (text, value)} with value a float, int, datetime.date, datetime.time, str or None.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "norvane/records.h"

namespace Norvane::Python {

namespace py = pybind11;
namespace DS = Data::DataStreaming;

std::string utf8(const DS::Text& text);
DS::Text text(const std::string& utf8);
py::object textOrNone(const DS::Text& text);
py::object rawValue(const DS::RawFieldValue& value);
py::dict fields(const DS::FieldValueList& list);

// The enumerations, as the package's IntEnum classes (registered once by the package).
py::object enumValue(const char* name, int value);
void registerEnums(py::dict classes);

void defineRecords(py::module_& m);

}  // namespace Norvane::Python
