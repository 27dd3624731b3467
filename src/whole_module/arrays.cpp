// The vector owner type and the arrays made over its memory by numpy.ndarray(shape, dtype, buffer).
#include "whole_module/arrays.hpp"

#include <cstddef>
#include <new>
#include <utility>

namespace korvex {

namespace {

// A moved-in vector of any element type, as the owner holds it.
struct Held {
    virtual ~Held() = default;
    void* data = nullptr;
    std::size_t bytes = 0;
};

template <typename T>
struct HeldVector final : Held {
    explicit HeldVector(std::vector<T>&& moved) : values(std::move(moved)) {
        // An empty vector may have no memory at all; a buffer wants an address all the same.
        static T none{};
        data = values.empty() ? static_cast<void*>(&none) : static_cast<void*>(values.data());
        bytes = values.size() * sizeof(T);
    }
    std::vector<T> values;
};

struct VectorOwner {
    PyObject_HEAD
    Held* held;
};

int getBuffer(PyObject* self, Py_buffer* view, int flags) {
    const Held* held = reinterpret_cast<VectorOwner*>(self)->held;
    return PyBuffer_FillInfo(view, self, held->data, static_cast<Py_ssize_t>(held->bytes), 0, flags);
}

void deallocate(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<VectorOwner*>(self)->held;
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot vectorOwnerSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(getBuffer)},
    {0, nullptr},
};

PyType_Spec vectorOwnerSpec = {
    "korvex_tools._whole.VectorOwner",
    sizeof(VectorOwner),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    vectorOwnerSlots,
};

PyObject* dtypeOf(const WholeState& state, ElementType type) {
    return state.dtypes[static_cast<std::size_t>(type)].get();
}

template <typename T>
PyRef arrayOver(const WholeState& state, std::vector<T>&& values, std::initializer_list<std::int64_t> shape,
                ElementType type) {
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
    auto* typeObject = reinterpret_cast<PyTypeObject*>(state.vectorOwnerType.get());
    PyRef owner(typeObject->tp_alloc(typeObject, 0));
    if (!owner) {
        return PyRef();
    }
    Held* held = new (std::nothrow) HeldVector<T>(std::move(values));
    if (held == nullptr) {
        return PyRef(PyErr_NoMemory());
    }
    reinterpret_cast<VectorOwner*>(owner.get())->held = held;
    PyObject* args[3] = {dimensions.get(), dtypeOf(state, type), owner.get()};
    return PyRef(PyObject_Vectorcall(state.ndarray.get(), args, 3, nullptr));
}

}  // namespace

PyRef makeVectorOwnerType(PyObject* module) {
    return PyRef(PyType_FromModuleAndSpec(module, &vectorOwnerSpec, nullptr));
}

PyRef arrayOf(const WholeState& state, std::vector<float>&& values, std::initializer_list<std::int64_t> shape) {
    return arrayOver(state, std::move(values), shape, ElementType::float32);
}

PyRef arrayOf(const WholeState& state, std::vector<double>&& values, std::initializer_list<std::int64_t> shape) {
    return arrayOver(state, std::move(values), shape, ElementType::float64);
}

PyRef arrayOf(const WholeState& state, std::vector<std::int32_t>&& values, std::initializer_list<std::int64_t> shape) {
    return arrayOver(state, std::move(values), shape, ElementType::int32);
}

}  // namespace korvex
