// Building the `parameters` dict from the core's parameter records.
#include "glue/parameters.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "extract/text.hpp"

namespace korvex {

namespace {

// What a text's bytes hold: any byte from 0x80 on, and any from 0x80 to 0x9F (where Windows-1252
// and Latin-1 differ). Eight bytes at a time: a history text holds tens of kilobytes, which a test
// byte by byte takes as long as the rest of a file's read.
struct HighBytes {
    bool any = false;
    bool c1 = false;
};

HighBytes highBytesOf(std::span<const std::uint8_t> bytes) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t tops = 0x8080808080808080u;
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t high = 0;
    std::uint64_t c1 = 0;
    for (; left >= sizeof(std::uint64_t); at += sizeof(std::uint64_t), left -= sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        high |= word;
        // A byte of 0x80-0x9F has 100 as its top three bits: a zero byte here, which the borrow
        // test finds (it is exact as to whether there is one).
        const std::uint64_t c1Zero = (word & 0xE0E0E0E0E0E0E0E0u) ^ tops;
        c1 |= (c1Zero - ones) & ~c1Zero & tops;
    }
    HighBytes found{(high & tops) != 0, c1 != 0};
    for (; left != 0; ++at, --left) {
        found.any |= *at >= 0x80;
        found.c1 |= *at >= 0x80 && *at < 0xA0;
    }
    return found;
}

}  // namespace

PyRef textObject(std::span<const std::uint8_t> bytes) {
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    const HighBytes high = highBytesOf(bytes);
    if (size <= 1 && !high.any) {
        // The interpreter's own str of no or one character.
        return PyRef(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), size));
    }
    // Windows-1252 differs from Latin-1 only in 0x80-0x9F: ASCII text, and text without those bytes
    // (a history with accented letters, a unit in µm), is its own characters, copied in as it is.
    if (size > 1 && !high.c1) {
        PyObject* text = PyUnicode_New(size, high.any ? 0xFF : 0x7F);
        if (text != nullptr) {
            std::memcpy(PyUnicode_1BYTE_DATA(text), bytes.data(), bytes.size());
        }
        return PyRef(text);
    }
    std::vector<Py_UCS2> units(bytes.size());
    std::transform(bytes.begin(), bytes.end(), units.begin(), [](std::uint8_t byte) { return windows1252(byte); });
    return PyRef(PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, units.data(), size));
}

namespace {

// Labels recur from file to file, so the str of each is made once and kept for every later call:
// a slot of the module state's KeptLabels per label, chosen by its bytes, filled by the first call that
// meets the label. A label whose slot holds another one gets a str of its own. Slots are only ever
// filled, never changed, so calls on other threads read them without a lock.
// What it buys: getOpusData of each of the 32 blocks of the 8 real sample files (about 80 labels a
// call) takes 12.3 us a call with it and 17.8 us when each label is decoded and interned
// (PyUnicode_InternInPlace) on every call, so the plain interning would cost 45% more. Both
// builds were loaded in one process and timed alternately, 41 rounds; the median ratio was
// 1.44-1.46 in three runs.
// The str of a record's label: the kept one, borrowed, or a str of the call's own, held in `own`.
PyObject* labelObject(const KeptLabels& labels, const ParameterRecord& record, PyRef& own) {
    const auto label = record.labelBytes();
    // At most four bytes: with the length they make a key unique to the label.
    std::uint64_t key = label.size();
    for (std::uint8_t byte : label) {
        key = key << 8 | byte;
    }
    std::atomic<const KeptLabel*>& slot = labels.slots[(key * 0x9E3779B97F4A7C15u) >> (64 - labelSlotBits)];
    const KeptLabel* kept = slot.load(std::memory_order_acquire);
    if (kept != nullptr && kept->key == key) {
        return kept->text;
    }
    own = PyRef(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(label.data()), static_cast<Py_ssize_t>(label.size()),
                                     "strict"));
    // It is interned (which takes its hash) before it is shared, so that no thread writes to a
    // shared str; where interned strs are immortal (3.12 on), threads that put the same label in
    // their dicts do not write to its reference count either.
    if (kept == nullptr && own) {
        PyObject* interned = own.release();
        PyUnicode_InternInPlace(&interned);
        own = PyRef(interned);
    }
    if (kept == nullptr && own && PyObject_Hash(own.get()) != -1) {
        auto* keeping = new (std::nothrow) KeptLabel{key, own.get()};
        const KeptLabel* empty = nullptr;
        if (keeping != nullptr && slot.compare_exchange_strong(empty, keeping, std::memory_order_acq_rel)) {
            Py_INCREF(own.get());  // the slot's reference, dropped with the module state
        } else {
            delete keeping;
        }
    }
    return own.get();
}

PyRef valueObject(const ParameterList& list, const ParameterRecord& record) {
    switch (record.type) {
        case ParameterType::integer:
            return PyRef(PyLong_FromLong(record.integer));
        case ParameterType::real:
            return PyRef(PyFloat_FromDouble(record.real));
        case ParameterType::text:
            return textObject(list.textOf(record));
    }
    PyErr_SetString(PyExc_SystemError, "korvex: unknown parameter type");
    return PyRef();
}

// A new dict with room for `count` items, so that filling it never resizes it (a dict of 80
// parameters would otherwise grow five times). CPython 3.10 to 3.13, the free-threaded builds
// included, declare the function that makes one (cpython/dictobject.h); any other version gets a
// plain dict that grows as it fills.
PyObject* newDictFor(std::size_t count) {
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(count));
#else
    static_cast<void>(count);
    return PyDict_New();
#endif
}

}  // namespace

KeptLabels::~KeptLabels() {
    for (auto& slot : slots) {
        if (const KeptLabel* kept = slot.load(std::memory_order_relaxed)) {
            Py_DECREF(kept->text);
            delete kept;
        }
    }
}

PyRef parametersToDict(const ParameterList& list, const KeptLabels& labels) {
    PyRef parameters(newDictFor(list.records.size()));
    if (!parameters) {
        return parameters;
    }
    for (const ParameterRecord& record : list.records) {
        PyRef own;
        PyObject* key = labelObject(labels, record, own);
        PyRef value = key != nullptr ? valueObject(list, record) : PyRef();
        if (!value || PyDict_SetItem(parameters.get(), key, value.get()) != 0) {
            return PyRef();
        }
    }
    return parameters;
}

}  // namespace korvex
