// nivra.core.rendezvous: the owner of every key bucket under rendezvous
// hashing, for the sharded client's hot path. nivra.placement defines the
// placement (and stays the readable reference); this table computes the
// same owners, keeps each bucket's owner once it is known, and splits a
// whole list of keys by node in one pass: a key costs one BLAKE2b digest and
// one table read instead of a hash object, a digest bytes object and an int.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/blake2b.hpp"
#include "runtime/error.hpp"
#include "runtime/module_load.hpp"
#include "runtime/object.hpp"

namespace {

using nivra::Object;

constexpr int kBucketBits = 16;
constexpr size_t kBuckets = size_t{1} << kBucketBits;
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;  // the SplitMix64 increment

struct OwnerTable {
  PyObject_HEAD
  Py_ssize_t nodes;
  bool weighted;      // the weights are not all equal: scores are weight / -ln(u)
  uint64_t* seeds;    // one per node
  double* weights;    // one per node
  int32_t* owners;    // bucket -> node index, -1 until asked for
};

OwnerTable* as_table(PyObject* self) noexcept { return reinterpret_cast<OwnerTable*>(self); }

// Output number bucket + 1 of SplitMix64 started at seed.
uint64_t score(uint64_t seed, uint64_t bucket) noexcept {
  uint64_t z = seed + (bucket + 1) * kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The same double arithmetic as the reference: u from the top 53 bits plus
// one half, over 2**53, then weight / -ln(u).
double weighted_score(uint64_t integer_score, double weight) noexcept {
  double u = (static_cast<double>(integer_score >> 11) + 0.5) / 9007199254740992.0;
  return weight / -std::log(u);
}

// The node with the highest score for bucket; ties go to the earlier node.
int32_t compute_owner(const OwnerTable* table, uint64_t bucket) noexcept {
  int32_t best = 0;
  if (table->weighted) {
    double top = weighted_score(score(table->seeds[0], bucket), table->weights[0]);
    for (Py_ssize_t i = 1; i < table->nodes; ++i) {
      double s = weighted_score(score(table->seeds[i], bucket), table->weights[i]);
      if (s > top) {
        top = s;
        best = static_cast<int32_t>(i);
      }
    }
  } else {
    uint64_t top = score(table->seeds[0], bucket);
    for (Py_ssize_t i = 1; i < table->nodes; ++i) {
      uint64_t s = score(table->seeds[i], bucket);
      if (s > top) {
        top = s;
        best = static_cast<int32_t>(i);
      }
    }
  }
  return best;
}

uint64_t bucket_of(const char* data, Py_ssize_t size) noexcept {
  return nivra::blake2b_64(data, static_cast<size_t>(size)) >> (64 - kBucketBits);
}

int32_t owner_of(OwnerTable* table, uint64_t bucket) noexcept {
  int32_t index = table->owners[bucket];
  if (index < 0) index = table->owners[bucket] = compute_owner(table, bucket);
  return index;
}

// A key given as bytes (a subclass too), refused otherwise.
PyObject* require_bytes(PyObject* key) {
  if (!PyBytes_Check(key)) {
    PyErr_Format(PyExc_TypeError, "key must be bytes, not %.200s", Py_TYPE(key)->tp_name);
    nivra::throw_pending();
  }
  return key;
}

PyObject* table_owner(PyObject* self, PyObject* key) noexcept {
  return nivra::guard<PyObject*>(nullptr, [&] {
    require_bytes(key);
    uint64_t bucket = bucket_of(PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key));
    return PyLong_FromLong(owner_of(as_table(self), bucket));
  });
}

PyObject* table_bucket(PyObject*, PyObject* key) noexcept {
  return nivra::guard<PyObject*>(nullptr, [&] {
    require_bytes(key);
    return PyLong_FromUnsignedLongLong(bucket_of(PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key)));
  });
}

// A list of its values, each a new reference taken from `items`.
Object list_of(std::vector<PyObject*>& items) {
  Object list = Object::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i]);
    items[i] = nullptr;
  }
  return list;
}

PyObject* split_impl(OwnerTable* table, PyObject* keys) {
  if (!PyList_CheckExact(keys) && !PyTuple_CheckExact(keys)) Py_RETURN_NONE;
  // A tuple of the keys: nothing the loop below allocates (and so no
  // collection it may start) can change what it walks.
  Object snapshot = Object::checked(PySequence_Tuple(keys));
  const Py_ssize_t count = PyTuple_GET_SIZE(snapshot.get());
  // Types first: a key of another type is the caller's to check (its
  // TypeError comes before any key's UnicodeEncodeError, as in the Client).
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyTuple_GET_ITEM(snapshot.get(), i);
    if (!PyBytes_CheckExact(key) && !PyUnicode_CheckExact(key)) Py_RETURN_NONE;
  }
  // Each key as bytes, in order (new references), and its node.
  Object encoded = Object::checked(PyTuple_New(count));
  std::vector<int32_t> owner(static_cast<size_t>(count));
  std::vector<Py_ssize_t> per_node(static_cast<size_t>(table->nodes), 0);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyTuple_GET_ITEM(snapshot.get(), i);
    PyObject* data;
    if (PyBytes_CheckExact(key)) {
      data = Py_NewRef(key);
    } else {
      data = PyUnicode_AsUTF8String(key);  // strict: a lone surrogate raises
      if (data == nullptr) nivra::throw_pending();
    }
    PyTuple_SET_ITEM(encoded.get(), i, data);
    int32_t index = owner_of(table, bucket_of(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data)));
    owner[static_cast<size_t>(i)] = index;
    ++per_node[static_cast<size_t>(index)];
  }
  // The lists of every node that has keys, then one pass filling them.
  std::vector<Object> fields(static_cast<size_t>(table->nodes));
  std::vector<Object> positions(static_cast<size_t>(table->nodes));
  Py_ssize_t groups = 0;
  for (Py_ssize_t node = 0; node < table->nodes; ++node) {
    const Py_ssize_t size = per_node[static_cast<size_t>(node)];
    if (size == 0) continue;
    fields[static_cast<size_t>(node)] = Object::checked(PyList_New(size));
    positions[static_cast<size_t>(node)] = Object::checked(PyList_New(size));
    per_node[static_cast<size_t>(node)] = 0;  // from here on: how many are filled
    ++groups;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    const size_t node = static_cast<size_t>(owner[static_cast<size_t>(i)]);
    PyObject* position = PyLong_FromSsize_t(i);
    if (position == nullptr) nivra::throw_pending();
    const Py_ssize_t at = per_node[node]++;
    PyList_SET_ITEM(positions[node].get(), at, position);
    PyList_SET_ITEM(fields[node].get(), at, Py_NewRef(PyTuple_GET_ITEM(encoded.get(), i)));
  }
  Object result = Object::checked(PyList_New(groups));
  Py_ssize_t group = 0;
  for (Py_ssize_t node = 0; node < table->nodes; ++node) {
    if (!fields[static_cast<size_t>(node)]) continue;
    Object index = Object::checked(PyLong_FromSsize_t(node));
    PyObject* entry = PyTuple_Pack(3, index.get(), fields[static_cast<size_t>(node)].get(),
                                   positions[static_cast<size_t>(node)].get());
    if (entry == nullptr) nivra::throw_pending();
    PyList_SET_ITEM(result.get(), group++, entry);
  }
  return result.release();
}

PyObject* table_split(PyObject* self, PyObject* keys) noexcept {
  return nivra::guard<PyObject*>(nullptr, [&] { return split_impl(as_table(self), keys); });
}

// seeds: one unsigned 64-bit int per node; weights: one float above 0 per node.
void init_table(OwnerTable* table, PyObject* seeds, PyObject* weights) {
  Object seed_list = Object::checked(PySequence_Tuple(seeds));
  Object weight_list = Object::checked(PySequence_Tuple(weights));
  const Py_ssize_t nodes = PyTuple_GET_SIZE(seed_list.get());
  if (nodes == 0) {
    PyErr_SetString(PyExc_ValueError, "at least one node is needed");
    nivra::throw_pending();
  }
  if (PyTuple_GET_SIZE(weight_list.get()) != nodes || nodes > INT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "one weight per node");
    nivra::throw_pending();
  }
  table->seeds = static_cast<uint64_t*>(PyMem_Malloc(sizeof(uint64_t) * static_cast<size_t>(nodes)));
  table->weights = static_cast<double*>(PyMem_Malloc(sizeof(double) * static_cast<size_t>(nodes)));
  table->owners = static_cast<int32_t*>(PyMem_Malloc(sizeof(int32_t) * kBuckets));
  if (table->seeds == nullptr || table->weights == nullptr || table->owners == nullptr) {
    PyErr_NoMemory();
    nivra::throw_pending();
  }
  table->nodes = nodes;
  std::memset(table->owners, 0xff, sizeof(int32_t) * kBuckets);  // -1 everywhere
  table->weighted = false;
  for (Py_ssize_t i = 0; i < nodes; ++i) {
    PyObject* seed = PyTuple_GET_ITEM(seed_list.get(), i);
    if (!PyLong_Check(seed)) {
      PyErr_Format(PyExc_TypeError, "a seed must be an int, not %.200s", Py_TYPE(seed)->tp_name);
      nivra::throw_pending();
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(seed);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) nivra::throw_pending();
    double weight = PyFloat_AsDouble(PyTuple_GET_ITEM(weight_list.get(), i));
    if (weight == -1.0 && PyErr_Occurred()) nivra::throw_pending();
    if (!(weight > 0.0) || !std::isfinite(weight)) {
      PyErr_SetString(PyExc_ValueError, "a weight must be a finite number above 0");
      nivra::throw_pending();
    }
    table->seeds[i] = value;
    table->weights[i] = weight;
    if (weight != table->weights[0]) table->weighted = true;
  }
}

void free_fields(OwnerTable* table) noexcept {
  PyMem_Free(table->seeds);
  PyMem_Free(table->weights);
  PyMem_Free(table->owners);
  table->seeds = nullptr;
  table->weights = nullptr;
  table->owners = nullptr;
}

PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"seeds", "weights", nullptr};
  PyObject* seeds;
  PyObject* weights;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:OwnerTable", const_cast<char**>(keywords), &seeds,
                                   &weights))
    return nullptr;
  Object self = Object::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  OwnerTable* table = as_table(self.get());
  table->seeds = nullptr;
  table->weights = nullptr;
  table->owners = nullptr;
  table->nodes = 0;
  table->weighted = false;
  bool ok = nivra::guard<bool>(false, [&] {
    init_table(table, seeds, weights);
    return true;
  });
  return ok ? self.release() : nullptr;
}

void table_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  free_fields(as_table(self));
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* table_nodes(PyObject* self, void*) noexcept { return PyLong_FromSsize_t(as_table(self)->nodes); }

// The docstrings of the stub (rendezvous.pyi), the same text.
const char kOwnerDoc[] = "The index of the node key (bytes) belongs to.";
const char kBucketDoc[] = "The bucket of key (bytes): the top 16 bits of its hash.";
const char kSplitDoc[] =
    "keys (a list or tuple of bytes and str, str as UTF-8) by node: one\n"
    "(node index, the keys as bytes, their positions) per node that has\n"
    "any, in node order; None for anything else (keys of other types, or\n"
    "another iterable), which the caller checks and converts first.";
const char kTableDoc[] =
    "The node of each of the 65,536 key buckets, computed on first use\n"
    "from the nodes' seeds and weights, as nivra.placement.Placement does.";
const char kNodesDoc[] = "The number of nodes.";
const char kKeyHashDoc[] =
    "The 64-bit hash of key: BLAKE2b with an 8-byte digest, read as an\n"
    "unsigned little-endian integer (nivra.placement.key_hash).";

PyMethodDef g_table_methods[] = {
    {"owner", table_owner, METH_O, kOwnerDoc},
    {"bucket", table_bucket, METH_O, kBucketDoc},
    {"split", table_split, METH_O, kSplitDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_table_getset[] = {
    {"nodes", table_nodes, nullptr, kNodesDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_table_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(table_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_methods, g_table_methods},
    {Py_tp_getset, g_table_getset},
    {Py_tp_doc, const_cast<char*>(kTableDoc)},
    {0, nullptr},
};

PyType_Spec g_table_spec = {
    "nivra.core.rendezvous.OwnerTable",
    static_cast<int>(sizeof(OwnerTable)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_table_slots,
};

PyObject* key_hash(PyObject*, PyObject* key) noexcept {
  return nivra::guard<PyObject*>(nullptr, [&] {
    require_bytes(key);
    return PyLong_FromUnsignedLongLong(
        nivra::blake2b_64(PyBytes_AS_STRING(key), static_cast<size_t>(PyBytes_GET_SIZE(key))));
  });
}

PyMethodDef g_functions[] = {
    {"key_hash", key_hash, METH_O, kKeyHashDoc},
    {nullptr, nullptr, 0, nullptr},
};

void load(PyObject* module) {
  nivra::check(PyModule_AddFunctions(module, g_functions));
  Object type = Object::checked(PyType_FromModuleAndSpec(module, &g_table_spec, nullptr));
  nivra::check(PyModule_AddObjectRef(module, "OwnerTable", type.get()));
  nivra::check(PyModule_AddIntConstant(module, "BUCKETS", static_cast<long>(kBuckets)));
}

}  // namespace

NIVRA_DEFINE_MODULE(rendezvous, load)
