// Axes spaced natively when the plan says so, by numpy.linspace otherwise.
#include "module/axes.hpp"

#include "extract/values.hpp"
#include "glue/arrays.hpp"
#include "module/arrays.hpp"

namespace korvex {

PyRef evenAxis(const AxisPlan& plan, PyObject* first, PyObject* last, PyObject* count) {
    if (plan.spacing != AxisPlan::Spacing::native) {
        return numpyLinspace(first, last, count);
    }
    PyRef axis = newArray(plan.count, ArrayType::float64);
    BufferView values;
    if (!axis || !values.acquire(axis.get())) {
        return PyRef();
    }
    if (!spaceAxis(plan.first, plan.last, values.as<double>())) {
        return PyRef();
    }
    return axis;
}

}  // namespace korvex
