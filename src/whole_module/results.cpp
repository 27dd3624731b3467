// Shaping the core's WholeFile into tuples, dicts and arrays, with an exception object per fault.
#include "whole_module/results.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "extract/info_records.hpp"
#include "extract/values.hpp"
#include "glue/arrays.hpp"
#include "glue/errors.hpp"
#include "glue/gil.hpp"
#include "glue/parameters.hpp"
#include "whole_module/arrays.hpp"

namespace korvex {

namespace {


// A str decoded from `text` as UTF-8. It is null, with the exception set, where the bytes are not
// UTF-8 or memory runs out.
PyRef textOf(std::string_view text) {
    return PyRef(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The exception object that says why a block, or a part of it, could not be read; null with the
// exception set when even that cannot be made (no memory). `is3D`: counts are records, not values.
PyRef exceptionOf(const BlockFault& fault, bool is3D) {
    // Copied into a std::string so that PyErr_Format's %s gets a NUL-terminated text.
    const std::string label(fault.label);
    switch (fault.kind) {
        case BlockFault::Kind::error:
            raiseError(fault.error, nullptr);
            break;
        case BlockFault::Kind::noParameterBlock:
        case BlockFault::Kind::missingLabel:
            // The KeyError carries the label as a str. If the label cannot be made into one,
            // textOf's own exception stands in its place.
            if (PyRef text = textOf(fault.label)) {
                PyErr_SetObject(PyExc_KeyError, text.get());
            }
            break;
        case BlockFault::Kind::countPastFile:
            // For example, "NPT of 2147483647 is more than a file of 300 bytes can hold": the
            // count is weighed against the whole file's size, not the block's.
            PyErr_Format(PyExc_ValueError, "%s of %lld is more than a file of %lld bytes can hold", label.c_str(),
                         static_cast<long long>(fault.count), static_cast<long long>(fault.fileSize));
            break;
        case BlockFault::Kind::pastEnd:
            // A 3D block counts whole records, so `done` names the record that was cut. A 2D block
            // counts values, out of `count`.
            if (is3D) {
                PyErr_Format(PyExc_ValueError, "Data block ends inside record %lld", static_cast<long long>(fault.done));
            } else {
                PyErr_Format(PyExc_ValueError, "Data block ends after %lld of its %lld values",
                             static_cast<long long>(fault.done), static_cast<long long>(fault.count));
            }
            break;
        case BlockFault::Kind::notAnAxis:
            PyErr_SetString(PyExc_ValueError, "NPT, FXV and LXV make no axis: NPT is not an int, or an end not a number");
            break;
        case BlockFault::Kind::beyondGrid:
            PyErr_Format(PyExc_ValueError, "Record %lld lies beyond the map's grid", static_cast<long long>(fault.done));
            break;
        case BlockFault::Kind::wrongCount:
            PyErr_Format(PyExc_ValueError, "Trace record of %lld values for a grid of %lld positions",
                         static_cast<long long>(fault.done), static_cast<long long>(fault.count));
            break;
    }
    // A kind that no case above handles, or a case whose call set nothing, still leaves an
    // exception, so takeException below always has one to take.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "korvex: a block fault of no known kind");
    }
    // The exception just set is returned as an object for a result tuple's error item, rather than
    // left raised.
    return takeException();
}

// The error item of a result tuple: the fault's exception object, or None. Null only when no
// memory is left to say why.
PyRef errorItem(const std::optional<BlockFault>& fault, bool is3D = false) {
    if (!fault) {
        // None, held by a reference of its own like every other item, so that tupleOf can steal
        // it.
        return PyRef::borrow(Py_None);
    }
    return exceptionOf(*fault, is3D);
}

// Maps a side to the interned texts the state keeps: index 0 is "sample" and index 1 is
// "reference". A block of no side gets None.
PyRef sideObject(const WholeState& state, Side side) {
    switch (side) {
        case Side::sample:
            return PyRef::borrow(state.sides[0].get());
        case Side::reference:
            return PyRef::borrow(state.sides[1].get());
        case Side::none:
            break;
    }
    return PyRef::borrow(Py_None);
}

// A tuple that steals `items`; null when an item or the tuple is null.
PyRef tupleOf(std::initializer_list<PyObject*> items) {
    // Every item is checked before the tuple is made, because PyTuple_SET_ITEM steals without
    // checking. An item may be null because its own constructor failed, with the exception already
    // set.
    bool complete = true;
    for (PyObject* item : items) {
        complete = complete && item != nullptr;
    }
    // With any item null there is no tuple. The loop below then drops the non-null items, so none
    // leaks. For example, {newInt(1), nullptr} frees the int and returns null.
    PyRef tuple = complete ? PyRef(PyTuple_New(static_cast<Py_ssize_t>(items.size()))) : PyRef();
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        if (tuple) {
            PyTuple_SET_ITEM(tuple.get(), i++, item);
        } else {
            Py_XDECREF(item);
        }
    }
    return tuple;
}

PyObject* newInt(std::int64_t value) {
    return PyLong_FromLongLong(value);
}

// A list of what `make(element)` gives for each element of `elements`.
template <typename Elements, typename Make>
PyRef listOf(Elements& elements, Make make) {
    // `elements` is taken by non-const reference so that `make` can move vectors out of each
    // element into arrays. The list's size is fixed up front and filled slot by slot.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(elements.size())));
    if (!list) {
        return list;
    }
    Py_ssize_t i = 0;
    for (auto& element : elements) {
        PyRef item = make(element);
        if (!item) {
            // Returning here frees the partly filled list. Its unfilled slots are still null,
            // which list deallocation tolerates.
            return PyRef();
        }
        PyList_SET_ITEM(list.get(), i++, item.release());
    }
    return list;
}

PyRef fieldsObject(const BlockTypeFields& f) {
    return tupleOf({newInt(f.complexType), newInt(f.sampleType), newInt(f.paramType), newInt(f.dataType),
                    newInt(f.derivType), newInt(f.extendType)});
}

PyRef entryObject(const WholeEntry& entry) {
    // The entry's place in the list of its role. It is None where the core gave it none, as for
    // empty and directory entries.
    PyRef index = entry.index ? PyRef(newInt(static_cast<std::int64_t>(*entry.index))) : PyRef::borrow(Py_None);
    return tupleOf({newInt(entry.code), newInt(entry.offset), newInt(entry.sizeInWords),
                    textOf(blockRoleName(entry.role)).release(), fieldsObject(entry.fields).release(),
                    index.release()});
}

PyRef parameterBlockObject(const WholeState& state, const WholeParameterBlock& block) {
    // The kind is a name where the paramType has one, and the bare paramType int otherwise.
    PyRef kind = block.kind.empty() ? PyRef(newInt(block.paramType)) : textOf(block.kind);
    PyRef parameters = parametersToDict(block.parameters, state.keptLabels);
    // A block whose records ran into trouble keeps those before; its failed reads say why.
    std::optional<BlockFault> fault = block.fault;
    // A block with no fault of its own whose reads failed along the way is reported by its first
    // failed read. That is the system error number if there was one, or else a short read of that
    // reader's width: 4 for readInt, 8 for readDouble.
    if (!fault && !block.reports.empty()) {
        const ReadReport& first = block.reports.front();
        fault = BlockFault{};
        fault->error = first.systemError != 0 ? Error::fromSystem(first.systemError)
                                              : Error::shortReadOf(static_cast<std::int64_t>(widthOf(first.reader)));
    }
    return tupleOf({newInt(block.code), newInt(block.offset), newInt(block.paramType), kind.release(),
                    sideObject(state, block.side).release(), parameters.release(), errorItem(fault).release()});
}

// The axis of a plan spaced natively, as numpy.linspace spaces it; null with no exception set
// where the plan leaves the spacing to NumPy, or its count is more than `limit` values.
PyRef nativeAxis(const WholeState& state, const AxisPlan& plan, std::int64_t limit) {
    // These refusals set no exception, so the caller chooses the error. A count beyond `limit` is
    // refused before any memory is allocated for it.
    if (plan.spacing != AxisPlan::Spacing::native || plan.count < 0 || plan.count > limit) {
        return PyRef();
    }
    std::vector<double> values(static_cast<std::size_t>(plan.count));
    // Value k is k * step + first, and the last value is `last` itself, as numpy.linspace gives
    // them.
    evenlySpaced(plan.first, plan.last, values);
    return arrayOf(state, std::move(values), {plan.count});
}

PyRef infoObject(const WholeState& state, WholeSeries& series) {
    PyRef info(PyDict_New());
    if (!info) {
        return info;
    }
    for (WholeSeries::InfoColumn& column : series.info) {
        // `column.field` indexes the layout table of info record fields, which gives the column's
        // name and stored type.
        const InfoRecordField& field = infoRecordFields[column.field];
        const auto records = static_cast<std::int64_t>(column.values.size());
        PyRef values;
        // Info values are held as doubles. Int32 fields are narrowed back into an int32 array, and
        // the rest are moved into a float64 array as they are.
        if (field.type == InfoFieldType::int32) {
            std::vector<std::int32_t> integers(column.values.size());
            for (std::size_t i = 0; i < integers.size(); ++i) {
                integers[i] = static_cast<std::int32_t>(column.values[i]);
            }
            values = arrayOf(state, std::move(integers), {records});
        } else {
            values = arrayOf(state, std::move(column.values), {records});
        }
        PyRef name = textOf(field.name);
        // Any failure drops the dict built so far; the failed call has set the exception.
        if (!values || !name || PyDict_SetItem(info.get(), name.get(), values.get()) != 0) {
            return PyRef();
        }
    }
    return info;
}

PyRef gridObject(const WholeState& state, WholeGrid& grid, std::int64_t limit) {
    PyRef mapX = nativeAxis(state, grid.mapX, limit);
    // mapY is tried only once mapX exists, so a null mapY covers both axes.
    PyRef mapY = mapX ? nativeAxis(state, grid.mapY, limit) : PyRef();
    if (!mapY) {
        // nativeAxis refuses without an exception, so one is set here. An exception already set,
        // such as one from a failed array allocation, is kept.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "The map's axes are left to NumPy: NPX, NPY or their ends are out of range");
        }
        return PyRef();
    }
    PyRef cube = grid.deferred ? PyRef::borrow(Py_None)
                          : arrayOf(state, std::move(grid.values), {grid.geometry.npy, grid.geometry.npx, grid.depth});
    return tupleOf({cube.release(), mapX.release(), mapY.release()});
}

PyRef seriesObject(const WholeState& state, WholeSeries& series, bool traces, std::optional<WholeGrid>& grid,
                   const std::optional<BlockFault>& gridFault, std::int64_t limit) {
    std::vector<std::int32_t> table;
    // The store table is flattened into int32 pairs, so that it becomes an (entries, 2) array.
    table.reserve(series.storeTable.size() * 2);
    for (const StoreTableEntry& entry : series.storeTable) {
        table.push_back(entry.first);
        table.push_back(entry.second);
    }
    const auto entries = static_cast<std::int64_t>(series.storeTable.size());
    PyRef storeTable = arrayOf(state, std::move(table), {entries, 2});
    PyRef times = PyRef::borrow(Py_None);
    if (series.recordTimes) {
        const auto records = static_cast<std::int64_t>(series.recordTimes->size());
        times = arrayOf(state, std::move(*series.recordTimes), {records});
    }
    // Info is made only after times succeeded. A failure anywhere leaves a null item, which makes
    // tupleOf return null with the exception already set.
    PyRef info = times ? infoObject(state, series) : PyRef();
    PyRef positions;
    if (series.positions) {
        StagePositions& found = *series.positions;
        // Stage positions are rows of (x, y) or (x, y, z), one row per record, as the annotation
        // table gave them.
        positions = arrayOf(state, std::move(found.values), {found.records, found.hasZ ? 3 : 2});
    } else {
        positions = PyRef::borrow(Py_None);
    }
    PyRef traceNames;
    if (!traces) {
        traceNames = PyRef::borrow(Py_None);
    } else {
        // Only trace maps carry names. Every other series has None here.
        traceNames = listOf(series.traceNames, [](const std::vector<std::uint8_t>& name) { return textObject(name); });
    }
    PyRef gridItem;
    // A 3D grid fault counts in records, so the message is worded that way.
    PyRef gridError = errorItem(gridFault, true);
    if (grid) {
        gridItem = gridObject(state, *grid, limit);
        // A grid that fails with no core fault of its own turns its exception into the grid error,
        // and the series survives. Where a core fault is already set, or its object could not be
        // made, the null grid item makes the whole series null.
        if (!gridItem && gridError.get() == Py_None) {
            // A grid that cannot be made still leaves the series; its error says why.
            gridItem = PyRef::borrow(Py_None);
            gridError = takeException();
        }
    } else {
        gridItem = PyRef::borrow(Py_None);
    }
    return tupleOf({newInt(series.records), storeTable.release(), info.release(), positions.release(), times.release(),
                    traceNames.release(), gridItem.release(), errorItem(series.positionsFault).release(),
                    gridError.release()});
}

PyRef timeObject(const std::optional<MeasurementTime>& time) {
    if (!time) {
        return PyRef::borrow(Py_None);
    }
    // Py_NewRef gives None a reference of its own, just as newInt gives the zone a new object.
    PyObject* zone = time->hasZone ? newInt(time->zoneMinutes) : Py_NewRef(Py_None);
    return tupleOf({newInt(time->year), newInt(time->month), newInt(time->day), newInt(time->hour),
                    newInt(time->minute), newInt(time->second), newInt(time->microsecond), zone});
}

PyRef dataBlockObject(const WholeState& state, WholeDataBlock& block, std::int64_t limit) {
    // `nameRow` indexes the data block type table. A type with no row gets None as its name.
    PyRef name = block.nameRow ? textOf(dataBlockDict[*block.nameRow].name) : PyRef::borrow(Py_None);
    PyRef own = block.parameterBlock ? PyRef(newInt(static_cast<std::int64_t>(*block.parameterBlock)))
                                     : PyRef::borrow(Py_None);
    // The tuple is filled in place. An int that fails returns null, and the half-filled tuple is
    // freed.
    PyRef sides(PyTuple_New(static_cast<Py_ssize_t>(block.sideBlocks.size())));
    if (!sides) {
        return PyRef();
    }
    for (std::size_t i = 0; i < block.sideBlocks.size(); ++i) {
        PyObject* index = newInt(static_cast<std::int64_t>(block.sideBlocks[i]));
        if (index == nullptr) {
            return PyRef();
        }
        PyTuple_SET_ITEM(sides.get(), static_cast<Py_ssize_t>(i), index);
    }
    PyRef error = errorItem(block.fault, block.is3D);
    PyRef y;
    if (!block.hasY) {
        y = PyRef::borrow(Py_None);
    } else if (block.is3D && block.series) {
        // All the records, or the range of them that the read asked for.
        const auto rows = block.npt > 0 ? static_cast<std::int64_t>(block.y.size()) / block.npt : block.series->records;
        y = arrayOf(state, std::move(block.y), {rows, block.npt});
    } else {
        const auto count = static_cast<std::int64_t>(block.y.size());
        y = arrayOf(state, std::move(block.y), {count});
    }
    // Trace maps: the type table's TRC.
    const bool traces = block.nameRow && dataBlockDict[*block.nameRow].name == "TRC";
    PyRef series = block.series ? seriesObject(state, *block.series, traces, block.grid, block.gridFault, limit)
                                : PyRef::borrow(Py_None);
    // x is made when it is asked for (axisObject), from the ends and count of its plan.
    PyRef xPlan = block.x.length() ? tupleOf({PyFloat_FromDouble(block.x.first), PyFloat_FromDouble(block.x.last),
                                              newInt(block.x.count)})
                                   : PyRef::borrow(Py_None);
    const BlockTypeFields& fields = block.fields;
    return tupleOf({newInt(block.code), newInt(block.offset), name.release(), sideObject(state, block.side).release(),
                    newInt(fields.derivType), Py_NewRef(state.dimensions[block.is3D ? 1 : 0].get()),
                    newInt(fields.dataType), newInt(block.channel), newInt(fields.extendType), own.release(),
                    sides.release(), y.release(), timeObject(block.time).release(), error.release(),
                    series.release(), xPlan.release(), PyBool_FromLong(block.deferred ? 1 : 0)});
}

PyRef textBlockObject(const WholeText& text) {
    return tupleOf({newInt(text.code), newInt(text.offset), textOf(text.kind).release(), textObject(text.text).release(),
                    errorItem(text.fault).release()});
}

PyRef imageObject(const WholeImage& image) {
    // The JPEG's bytes are copied into a bytes object.
    PyRef jpeg(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image.jpeg.data()),
                                         static_cast<Py_ssize_t>(image.jpeg.size())));
    const MicroscopeImage& placed = image.image;
    return tupleOf({newInt(image.code), newInt(image.offset), jpeg.release(), PyFloat_FromDouble(placed.x),
                    PyFloat_FromDouble(placed.y), PyFloat_FromDouble(placed.pixelSize), newInt(placed.width),
                    newInt(placed.height), errorItem(image.fault).release()});
}

PyRef otherObject(const WholeOther& other) {
    return tupleOf({newInt(other.code), newInt(other.offset), textOf(blockRoleName(other.role)).release(),
                    fieldsObject(other.fields).release(), errorItem(other.fault).release()});
}

}  // namespace

PyRef axisObject(const WholeState& state, PyObject* plan) {
    // A plan made by dataBlockObject is (first, last, count), but it comes back from Python, so
    // its shape is checked before any item is read.
    if (!PyTuple_Check(plan) || PyTuple_GET_SIZE(plan) != 3) {
        PyErr_SetString(PyExc_TypeError, "axis() takes a tuple (first, last, count)");
        return PyRef();
    }
    const double first = PyFloat_AsDouble(PyTuple_GET_ITEM(plan, 0));
    const double last = PyFloat_AsDouble(PyTuple_GET_ITEM(plan, 1));
    const long long count = PyLong_AsLongLong(PyTuple_GET_ITEM(plan, 2));
    // One check covers all three conversions, since each fails by setting an exception.
    if (PyErr_Occurred()) {
        return PyRef();
    }
    // A negative count, or ends whose spacing cannot be made exact, go to numpy.linspace itself.
    // That gives NumPy's own errors and warnings for them. The items are passed borrowed from the
    // tuple, which keeps them alive through the call.
    if (count < 0 || !spacingIsExact(first, last)) {
        // Ends NumPy spaces itself (too large, or not finite), with the warnings it gives for them.
        PyObject* args[3] = {PyTuple_GET_ITEM(plan, 0), PyTuple_GET_ITEM(plan, 1), PyTuple_GET_ITEM(plan, 2)};
        return PyRef(PyObject_Vectorcall(state.linspace.get(), args, 3, nullptr));
    }
    std::span<double> values;
    // A float64 array of `count` values, with `values` pointing into its memory, so the spacing is
    // written straight into the array.
    PyRef axis = keptFloat64Array(state, count, values);
    if (!axis) {
        return axis;
    }
    // On failure the half-filled array is dropped, and null is returned.
    if (!spaceAxis(first, last, values)) {
        return PyRef();
    }
    return axis;
}

PyRef wholeFileObject(const WholeState& state, WholeFile& file, std::int64_t bytesRead) {
    // No axis longer than the file has bytes: a count that the file does not back is a fault.
    const std::int64_t limit = file.size;
    // Each list is made only if every list before it was. The first failure leaves every later
    // list null, and its exception stands.
    PyRef entries = listOf(file.entries, [](const WholeEntry& entry) { return entryObject(entry); });
    PyRef parameterBlocks = entries ? listOf(file.parameterBlocks, [&](const WholeParameterBlock& block) {
        return parameterBlockObject(state, block);
    })
                                    : PyRef();
    PyRef data = parameterBlocks ? listOf(file.data, [&](WholeDataBlock& block) {
        return dataBlockObject(state, block, limit);
    })
                                 : PyRef();
    PyRef texts = data ? listOf(file.texts, [](const WholeText& text) { return textBlockObject(text); }) : PyRef();
    PyRef images = texts ? listOf(file.images, [](const WholeImage& image) { return imageObject(image); }) : PyRef();
    PyRef others = images ? listOf(file.others, [](const WholeOther& other) { return otherObject(other); }) : PyRef();
    if (!others) {
        return PyRef();
    }
    // Tuple order follows the header: size, entries, parameter blocks, data, texts, images,
    // others, then the bytes the read took.
    return tupleOf({newInt(file.size), entries.release(), parameterBlocks.release(), data.release(), texts.release(),
                    images.release(), others.release(), newInt(bytesRead)});
}

}  // namespace korvex
