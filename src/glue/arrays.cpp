// Shapes of NumPy arrays, and axes spaced without the GIL.
#include "glue/arrays.hpp"

#include "extract/values.hpp"
#include "glue/errors.hpp"
#include "glue/gil.hpp"

namespace korvex {

PyRef shapeTuple(std::initializer_list<std::int64_t> shape) {
    PyRef dimensions(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!dimensions) {
        return PyRef();
    }
    Py_ssize_t i = 0;
    for (const std::int64_t length : shape) {
        PyObject* item = PyLong_FromLongLong(length);
        if (item == nullptr) {
            return PyRef();
        }
        PyTuple_SET_ITEM(dimensions.get(), i++, item);
    }
    return dimensions;
}

bool spaceAxis(double first, double last, std::span<double> values) {
    // Long axes are spaced with the GIL released, and can be interrupted; short ones are not worth
    // the switch.
    constexpr std::size_t longAxis = std::size_t{1} << 16;
    if (values.size() < longAxis) {
        evenlySpaced(first, last, values);
        return true;
    }
    auto spaced = withoutGil([&]() -> Result<bool> {
        if (!evenlySpaced(first, last, values)) {
            return Error::interruption();
        }
        return true;
    });
    if (!spaced.ok()) {
        raiseError(spaced.error(), nullptr);
        return false;
    }
    return true;
}

}  // namespace korvex
