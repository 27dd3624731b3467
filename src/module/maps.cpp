// Map cubes and trace maps: the map plan turned into the result's attributes and exceptions, the
// stored records read straight into the returned array with the GIL released.
#include "module/maps.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "extract/assembly.hpp"
#include "module/arrays.hpp"
#include "module/axes.hpp"
#include "module/data_return.hpp"
#include "glue/errors.hpp"
#include "glue/gil.hpp"
#include "module/labels.hpp"
#include "module/lookup.hpp"
#include "glue/parameters.hpp"
#include "module/state.hpp"
#include "module/texts.hpp"

namespace korvex {

namespace {

// The values of the labels, held for the whole call.
class MapParameters {
public:
    // Indexed by the Label's ordinal, which runs from 0 (NPT) to 10 (MNY), so NPX, for example, is
    // slot 7. The pointer returned is borrowed from the PyRef that this object holds.
    PyObject* operator[](Label label) const { return values_[static_cast<std::size_t>(label)].get(); }
    void set(Label label, PyObject* value) { values_[static_cast<std::size_t>(label)] = PyRef::borrow(value); }

private:
    // One slot per Label, because labelCount is MNY + 1 and MNY is the last enumerator, which
    // gives 11 slots.
    std::array<PyRef, labelCount> values_;
};

// The values of the merged `parameters`, which the plan has found all there.
bool lookUpAll(PyObject* parameters, MapParameters& values) {
    // Walks the labels in enum order. It stops at the first one lookUp cannot find, which has
    // already set KeyError; the slots filled before that one stay filled.
    for (std::size_t i = 0; i < labelCount; ++i) {
        const auto label = static_cast<Label>(i);
        PyObject* value = lookUp(parameters, label);
        if (value == nullptr) {
            return false;
        }
        values.set(label, value);
    }
    return true;
}

// Prints the line, then writes the underived data's geometry into `parameters`, or raises what
// stopped the plan from taking it.
bool useOriginalGeometry(const Request& request, const MapPlan& plan, PyObject* parameters) {
    PyRef print = builtin("print");
    if (!print) {
        return false;
    }
    // The line is printed first, so it appears even when one of the checks below then raises.
    PyObject* args[1] = {moduleState().originalCoordinatesUsed.get()};
    PyRef printed(PyObject_Vectorcall(print.get(), args, 1, nullptr));
    if (!printed) {
        return false;
    }
    // The checks run in a fixed order: the missing underived block, then the failed reads are
    // reported, then the read error, then the dict is built, then the missing label. So the first
    // of these that applies is the exception the caller sees.
    if (plan.noUnderivedBlock) {
        raiseNoUnderivedBlock(request);
        return false;
    }
    reportFailedReads(plan.originalReports);
    if (plan.originalError) {
        raiseError(*plan.originalError, nullptr);
        return false;
    }
    PyRef original = parametersToDict(plan.original, moduleState().keptLabels);
    if (!original) {
        return false;
    }
    if (plan.missingOriginalLabel) {
        raiseMissingLabel(*plan.missingOriginalLabel);
        return false;
    }
    // Only the six map-geometry labels are copied. They overwrite the derived block's values in
    // the caller's dict, so lookUpAll and the dict later stored on the result both see the
    // underived geometry.
    for (const Label label : {Label::AOX, Label::AOY, Label::DDX, Label::DDY, Label::NPX, Label::NPY}) {
        PyObject* value = lookUp(original.get(), label);
        // Either failure leaves an exception set: lookUp sets KeyError, and PyDict_SetItem returns
        // -1 with its own error.
        if (value == nullptr || PyDict_SetItem(parameters, labelText(label), value) != 0) {
            return false;
        }
    }
    return true;
}

// The end of a map axis as Python holds it.
PyRef endObject(const ParameterValue& end) {
    // An integer end becomes a Python int and any other end becomes a float. For example, an
    // integer 5 gives int 5 rather than 5.0.
    return PyRef(end.type == ParameterType::integer ? PyLong_FromLongLong(end.integer) : PyFloat_FromDouble(end.real));
}

// Map coordinates: linspace(first, first + step * (count - 1), count). Values that the plan leaves
// to Python are computed by Python, which raises what it raises for them.
PyRef mapAxis(const AxisPlan& plan, PyObject* first, PyObject* step, PyObject* count) {
    // A native axis needs no end value, so nullptr is passed for it. A numpy axis takes its end
    // from the plan. Only the last case derives the end in Python.
    if (plan.spacing == AxisPlan::Spacing::native) {
        return evenAxis(plan, first, nullptr, count);
    }
    if (plan.spacing == AxisPlan::Spacing::numpy) {
        PyRef last = endObject(plan.end);
        return last ? evenAxis(plan, first, last.get(), count) : PyRef();
    }
    // Each step is skipped once an earlier one fails, so the first Python exception is the one
    // kept. For example, first 0, step 2.5 and count 5 give steps 4, span 10.0 and last 10.0.
    PyRef one(PyLong_FromLong(1));
    PyRef steps = one ? PyRef(PyNumber_Subtract(count, one.get())) : PyRef();
    PyRef span = steps ? PyRef(PyNumber_Multiply(step, steps.get())) : PyRef();
    PyRef last = span ? PyRef(PyNumber_Add(first, span.get())) : PyRef();
    return last ? evenAxis(plan, first, last.get(), count) : PyRef();
}

// The length of an axis: the plan's count, or what Python made of it.
bool lengthOf(const AxisPlan& plan, const PyRef& axis, std::int64_t& length) {
    const auto planned = plan.length();
    // PyObject_Length returns -1 with an exception set on failure, so a negative length marks the
    // error.
    length = planned ? *planned : PyObject_Length(axis.get());
    return length >= 0;
}

PyObject* raiseShortRecord(std::int64_t record) {
    // Always returns null, so callers can return its result directly.
    PyErr_Format(PyExc_ValueError, "Data block ends inside record %lld", static_cast<long long>(record));
    return nullptr;
}

// The map cube: NPY x NPX x NPT float32, zero where no record is stored.
PyObject* mapCube(PyObject* result, std::optional<ByteSource>& source, std::int64_t offsetToData,
                  const MapGeometry& geometry, const MapParameters& values) {
    // The shape order is rows, columns, points. The true flag belongs to the cube whose unstored
    // records are to read as zero.
    PyRef cube = newShapedArray({geometry.npy, geometry.npx, geometry.npt}, ArrayType::float32, true);
    BufferView view;
    if (!cube || !setAttributes(result, {{Name::description, moduleState().mapCubeDescription.get()}}) ||
        !view.acquire(cube.get())) {
        return nullptr;
    }
    std::vector<ReadReport> reports;
    // The view stays acquired across this GIL-free stretch, so the read writes straight into the
    // cube's memory.
    auto filled = withoutGil([&]() -> Result<MapOutcome> {
        return readMapCube(*source, offsetToData, geometry, view.as<float>(), reports);
    });
    // The file is closed before any exception is raised. The reports are printed only once the GIL
    // is back.
    source.reset();
    reportFailedReads(reports);
    if (!filled.ok()) {
        return raiseError(filled.error(), nullptr);
    }
    const MapOutcome& outcome = filled.value();
    switch (outcome.stop) {
        case MapStop::none:
            return cube.release();
        case MapStop::zeroColumns: {
            // The interpreter words it: the record's column is its index modulo NPX.
            PyRef index(PyLong_FromLongLong(outcome.record));
            // When NPX is 0, Python raises its own error for the remainder. The SystemError is set
            // only if the remainder unexpectedly succeeds, and null is returned either way.
            PyRef column = index ? PyRef(PyNumber_Remainder(index.get(), values[Label::NPX])) : PyRef();
            if (column) {
                PyErr_SetString(PyExc_SystemError, "korvex: a column was found with no columns");
            }
            return nullptr;
        }
        case MapStop::beyondGrid: {
            // NumPy words it: the record's row is not a row of the cube.
            PyRef row(PyLong_FromLongLong(outcome.record / geometry.npx));
            // The row is record / npx. For example, with npx 4 and npy 3, record 13 gives row 3,
            // which NumPy rejects on a cube of rows 0 to 2.
            PyRef found = row ? PyRef(PyObject_GetItem(cube.get(), row.get())) : PyRef();
            if (found) {
                PyErr_SetString(PyExc_SystemError, "korvex: a record beyond the grid found a row");
            }
            return nullptr;
        }
        case MapStop::shortRecord:
            return raiseShortRecord(outcome.record);
        case MapStop::wrongCount:
            // wrongCount has no case of its own and falls through to the SystemError below.
            break;
    }
    PyErr_SetString(PyExc_SystemError, "korvex: unexpected end of a map cube");
    return nullptr;
}

// Appends each name to the list the result's `labels` holds now, decoded as text values are.
bool appendLabels(PyObject* result, const TraceNames& names) {
    // The list is read back from the attribute that traceMaps bound, and it is extended by calling
    // its append method.
    PyRef labels(PyObject_GetAttr(result, nameObject(Name::labels)));
    if (!labels) {
        return false;
    }
    for (const TraceNames::Name& name : names.names) {
        PyRef text = textObject(names.textOf(name));
        if (!text) {
            return false;
        }
        // One text object is appended once per record of that name. For example, a recordCount of
        // 3 adds the same str three times.
        for (std::int64_t i = 0; i < name.recordCount; ++i) {
            PyRef appended(PyObject_CallMethodOneArg(labels.get(), moduleState().appendName.get(), text.get()));
            if (!appended) {
                return false;
            }
        }
    }
    return true;
}

// The trace maps, stacked along a third axis: NPY x NPX x one per trace record, with their names.
PyObject* traceMaps(PyObject* result, std::optional<ByteSource>& source, std::int64_t offsetToData,
                    const MapGeometry& geometry) {
    PyRef labels(PyList_New(0));
    // The list is bound before any read, so that appendLabels can reach it through the attribute.
    if (!labels || !setAttributes(result, {{Name::labels, labels.get()},
                                           {Name::description, moduleState().traceMapDescription.get()}})) {
        return nullptr;
    }
    std::vector<ReadReport> reports;
    // The first GIL-free stretch sizes the traces. The stack is then allocated with the GIL held,
    // and a second stretch fills it.
    auto planned = withoutGil([&]() { return planTraceMaps(*source, offsetToData, geometry, reports); });
    reportFailedReads(reports);
    if (!planned.ok()) {
        return raiseError(planned.error(), nullptr);
    }
    const TraceMapsPlan& plan = planned.value();
    PyRef stack;
    BufferView view;
    if (plan.stacks()) {
        // The last axis has one slot per trace record.
        stack = newShapedArray({geometry.npy, geometry.npx, plan.traces()}, ArrayType::float32, false);
        if (!stack || !view.acquire(stack.get())) {
            return nullptr;
        }
    }
    TraceNames names;
    auto ended = withoutGil([&]() -> Result<TraceMapsEnd> {
        // When nothing is stacked, an empty span is passed and no array is made.
        return readTraceMaps(*source, plan, geometry, plan.stacks() ? view.as<float>() : std::span<float>(), names);
    });
    source.reset();
    if (!ended.ok()) {
        return raiseError(ended.error(), nullptr);
    }
    const TraceMapsEnd& end = ended.value();
    switch (end.kind) {
        case TraceMapsEnd::Kind::stacked:
            break;
        case TraceMapsEnd::Kind::error:
            return raiseError(*end.error, nullptr);
        case TraceMapsEnd::Kind::wrongCount:
            return raiseReshapeError(end.values, geometry.npy, geometry.npx);
        case TraceMapsEnd::Kind::shortRecord:
            return raiseShortRecord(end.record);
        case TraceMapsEnd::Kind::nothingToStack:
            return raiseNothingToStack();
    }
    // Names are turned into labels only after the read ended stacked.
    if (!appendLabels(result, names)) {
        return nullptr;
    }
    return stack.release();
}

}  // namespace

PyObject* mapData(PyObject* module, const Request& request, std::optional<ByteSource>& source,
                  const BlockLocations& locations, const ParameterList& list, PyObject* parameters) {
    // The plan reads the file, so it runs without the GIL. Its findings come back as fields that
    // are turned into exceptions below, in a fixed order.
    auto planned = withoutGil([&]() -> Result<MapPlan> { return planMap(*source, request.codes, locations, list); });
    if (!planned.ok()) {
        return raiseError(planned.error(), nullptr);
    }
    const MapPlan& plan = planned.value();
    if (plan.missingLabel) {
        return raiseMissingLabel(*plan.missingLabel);
    }
    // This has to run before lookUpAll, so that the six geometry labels come from the underived
    // block.
    if (plan.originalGeometry && !useOriginalGeometry(request, plan, parameters)) {
        return nullptr;
    }
    if (plan.countPastFile) {
        return raiseCountPastFile(*plan.countPastFile);
    }
    MapParameters values;
    if (!lookUpAll(parameters, values)) {
        return nullptr;
    }
    PyRef result = newResult(module, request);
    if (!result) {
        return nullptr;
    }
    // mapX is made from AOX as the first value, DDX as the step and NPX as the count, and it is
    // set on the result as soon as it is made.
    PyRef mapX = mapAxis(plan.mapX, values[Label::AOX], values[Label::DDX], values[Label::NPX]);
    if (!mapX || !setAttributes(result.get(), {{Name::mapX, mapX.get()}})) {
        return nullptr;
    }
    PyRef mapY = mapAxis(plan.mapY, values[Label::AOY], values[Label::DDY], values[Label::NPY]);
    if (!mapY || !setAttributes(result.get(), {{Name::mapY, mapY.get()}})) {
        return nullptr;
    }
    PyRef x = evenAxis(plan.x, values[Label::FXV], values[Label::LXV], values[Label::NPT]);
    if (!x || !setAttributes(result.get(), {{Name::x, x.get()}, {Name::maxY, values[Label::MXY]}, {Name::minY, values[Label::MNY]}})) {
        return nullptr;
    }
    MapGeometry geometry;
    // Each length comes from the plan when the plan knows it, and otherwise from the axis object
    // that Python built.
    if (!lengthOf(plan.x, x, geometry.npt) || !lengthOf(plan.mapX, mapX, geometry.npx) ||
        !lengthOf(plan.mapY, mapY, geometry.npy)) {
        return nullptr;
    }
    // Both branches close the source once their data is read.
    PyRef data(plan.traces ? traceMaps(result.get(), source, locations.offsetToData, geometry)
                           : mapCube(result.get(), source, locations.offsetToData, geometry, values));
    // The data goes under traces or spectra depending on the plan. parameters is set last, so it
    // carries any geometry that useOriginalGeometry rewrote.
    if (!data || !setAttributes(result.get(), {{plan.traces ? Name::traces : Name::spectra, data.get()}, {Name::parameters, parameters}})) {
        return nullptr;
    }
    return result.release();
}

}  // namespace korvex
