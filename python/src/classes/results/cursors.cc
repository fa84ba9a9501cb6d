// The three classes that Python code may construct.
#include "classes/results/cursors.h"

#include <fmt/format.h>

#include "binder/arg_convert.h"
#include "classes/class_defs.h"
#include "classes/doc_texts.h"
#include "classes/results/result_object.h"
#include "classes/results/text_forms.h"
#include "convert/prop_to_py.h"
#include "requests/range_values.h"

namespace velstrand::py {

namespace {

// The constructors' parameter lists: bound by the constructor and published
// as the class's text signature (its doc string), which the type stubs
// (velstrand-stubs/__init__.pyi) must follow.
#define VS_TRAVERSAL_CURSOR_PARAMS "depth, last_node_id"
// The `*` takes no index: value is 0, inclusive 1 and domain 2. range_bound_new reads the
// arguments by these numbers, so a reordering here must be repeated there.
#define VS_RANGE_BOUND_PARAMS "value, *, inclusive=True, domain"
// Indexes are value 0, node_id 1 and domain 2, as range_cursor_new reads them.
#define VS_RANGE_CURSOR_PARAMS "value, node_id, *, domain"

constexpr const char* kBoundSubject = "property range bound";
constexpr const char* kCursorSubject = "property range cursor";

// --- TraversalCursor ---

PyResult<uint32_t> named_u32(PyObject* v, const char* name) {
  auto r = u32_value(v);
  if (!r) {
    // Raised first because wrap_argument_error gets only the name and works on the pending Python
    // exception.
    r.error().raise();
    return fail(wrap_argument_error(name));
  }
  return r;
}

// The 64-bit counterpart of named_u32, used for node ids in both cursor constructors.
PyResult<uint64_t> named_u64(PyObject* v, const char* name) {
  auto r = u64_value(v);
  if (!r) {
    r.error().raise();
    return fail(wrap_argument_error(name));
  }
  return r;
}

PyObject* traversal_cursor_new(PyTypeObject* /*type*/, PyObject* args, PyObject* kwargs) {
  // Parsed on the first call and reused by later ones, as the static is initialised once.
  static const ParamSpec spec = ParamSpec::parse("TraversalCursor", VS_TRAVERSAL_CURSOR_PARAMS);
  return guarded_call([&]() -> PyResult<PyRef> {
    BoundArgs a(spec);
    PY_TRY(a.bind_tuple(args, kwargs));
    // Arguments convert in signature order, so when both are bad the error names depth.
    uint32_t depth = PY_TRY(named_u32(a.get(0), "depth"));
    uint64_t last = PY_TRY(named_u64(a.get(1), "last_node_id"));
    return make_traversal_cursor({depth, last});
  });
}

// Depth 2 and last node 7 give "TraversalCursor(depth=2, last_node_id=7)". Nothing here returns an
// error, so the slot table uses plain_repr_slot and not repr_slot.
std::string traversal_cursor_repr(const TraversalCursorData& d) {
  return fmt::format("TraversalCursor(depth={}, last_node_id={})", d.depth, d.last_node_id);
}

PyGetSetDef g_traversal_cursor_getset[] = {
    VS_GETTER(TraversalCursorData, depth),
    VS_GETTER(TraversalCursorData, last_node_id),
    VS_GETSET_END,
};

// In the doc string, CPython takes the text up to "--" and the blank line as the signature and the
// rest as __doc__; the name before the parenthesis must match the class name for this to work. The
// zero entry ends the table.
PyType_Slot g_traversal_cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc<TraversalCursorData>)},
    {Py_tp_new, reinterpret_cast<void*>(&traversal_cursor_new)},
    {Py_tp_doc, const_cast<char*>("TraversalCursor(" VS_TRAVERSAL_CURSOR_PARAMS ")\n--\n\n" VS_DOC_TraversalCursor)},
    {Py_tp_getset, g_traversal_cursor_getset},
    {Py_tp_repr,
     reinterpret_cast<void*>(&plain_repr_slot<TraversalCursorData, &traversal_cursor_repr>)},
    {0, nullptr},
};

// --- PropertyRangeBound and PropertyRangeCursor ---

// Steps shared by both constructors: `domain` must be a str naming a range
// domain, then `value` converts into that domain.
PyResult<PropValue> range_value_arg(const BoundArgs& a, size_t value_index, size_t domain_index) {
  // The domain comes first because it decides how the value is converted. A bad domain is
  // therefore reported even when the value is bad too.
  std::string domain_text = PY_TRY(arg_str(a, domain_index));
  RangeDomain domain = PY_TRY(parse_range_domain(domain_text));
  PyResult<PropValue> value = range_value_from_py(a.get(value_index), domain);
  // Puts the argument's name on the conversion error; index 0 gives "argument 'value'" in both
  // constructors.
  if (!value) return fail(name_conversion_error(std::move(value.error()),
                                                fmt::format("argument '{}'", a.name(value_index))));
  return value;
}

PyObject* range_bound_new(PyTypeObject* /*type*/, PyObject* args, PyObject* kwargs) {
  static const ParamSpec spec =
      ParamSpec::parse("PropertyRangeBound", VS_RANGE_BOUND_PARAMS);
  return guarded_call([&]() -> PyResult<PyRef> {
    BoundArgs a(spec);
    PY_TRY(a.bind_tuple(args, kwargs));
    bool inclusive = true;
    // A null entry means the caller left `inclusive` out, and the default true stays. An argument
    // that was passed, None included, goes through arg_bool.
    if (a.get(1) != nullptr) inclusive = PY_TRY(arg_bool(a, 1));
    PropValue value = PY_TRY(range_value_arg(a, 0, 2));
    return make_result(ClassId::PropertyRangeBound, RangeBoundData{inclusive, std::move(value)});
  });
}

// node_id is converted before domain and value, so its error wins when several arguments are bad.
PyObject* range_cursor_new(PyTypeObject* /*type*/, PyObject* args, PyObject* kwargs) {
  static const ParamSpec spec =
      ParamSpec::parse("PropertyRangeCursor", VS_RANGE_CURSOR_PARAMS);
  return guarded_call([&]() -> PyResult<PyRef> {
    BoundArgs a(spec);
    PY_TRY(a.bind_tuple(args, kwargs));
    uint64_t node_id = PY_TRY(named_u64(a.get(1), "node_id"));
    PropValue value = PY_TRY(range_value_arg(a, 0, 2));
    return make_property_range_cursor({node_id, std::move(value)});
  });
}

// Shared by bound and cursor, since both keep their number in a member called `value`. The
// conversion runs at each read of the attribute.
template <typename Data>
PyResult<PyRef> range_value_getter(const Data& d) {
  return prop_value_to_py(d.value);
}

// The domain is not stored: it is worked out from the kind of the value, so the two cannot
// disagree. A kind that fails the check makes the attribute read fail, with the subject text
// passed along for the error.
PyResult<PyRef> bound_domain(const RangeBoundData& d) {
  return to_py(range_domain_name(PY_TRY(check_range_value_kind(d.value, kBoundSubject))));
}

PyResult<PyRef> cursor_domain(const RangeCursorData& d) {
  return to_py(range_domain_name(PY_TRY(check_range_value_kind(d.value, kCursorSubject))));
}

// Returns a PyResult because both the domain check and the rendering of the value can fail; the
// slot table therefore uses repr_slot. The check comes first, so a value outside the range domains
// is never rendered.
PyResult<std::string> range_bound_repr(const RangeBoundData& d) {
  RangeDomain domain = PY_TRY(check_range_value_kind(d.value, kBoundSubject));
  std::string value = PY_TRY(prop_value_repr(d.value));
  return fmt::format("PropertyRangeBound(value={}, inclusive={}, domain='{}')", value,
                     bool_word(d.inclusive), range_domain_name(domain));
}

PyResult<std::string> range_cursor_repr(const RangeCursorData& d) {
  RangeDomain domain = PY_TRY(check_range_value_kind(d.value, kCursorSubject));
  std::string value = PY_TRY(prop_value_repr(d.value));
  return fmt::format("PropertyRangeCursor(value={}, node_id={}, domain='{}')", value, d.node_id,
                     range_domain_name(domain));
}

// `value` and `domain` are computed from the one stored PropValue; only `inclusive` is read
// directly from its field.
PyGetSetDef g_range_bound_getset[] = {
    VS_GETTER(RangeBoundData, inclusive),
    VS_COMPUTED(RangeBoundData, "value", &range_value_getter<RangeBoundData>),
    VS_COMPUTED(RangeBoundData, "domain", &bound_domain),
    VS_GETSET_END,
};

PyGetSetDef g_range_cursor_getset[] = {
    VS_GETTER(RangeCursorData, node_id),
    VS_COMPUTED(RangeCursorData, "value", &range_value_getter<RangeCursorData>),
    VS_COMPUTED(RangeCursorData, "domain", &cursor_domain),
    VS_GETSET_END,
};

PyType_Slot g_range_bound_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc<RangeBoundData>)},
    {Py_tp_new, reinterpret_cast<void*>(&range_bound_new)},
    {Py_tp_doc, const_cast<char*>("PropertyRangeBound(" VS_RANGE_BOUND_PARAMS ")\n--\n\n" VS_DOC_PropertyRangeBound)},
    {Py_tp_getset, g_range_bound_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<RangeBoundData, &range_bound_repr>)},
    {0, nullptr},
};

// The Data type named in the dealloc, getset and repr entries must be the one whose size
// property_range_cursor_class_def reports, because they all interpret the same object memory.
PyType_Slot g_range_cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc<RangeCursorData>)},
    {Py_tp_new, reinterpret_cast<void*>(&range_cursor_new)},
    {Py_tp_doc, const_cast<char*>("PropertyRangeCursor(" VS_RANGE_CURSOR_PARAMS ")\n--\n\n" VS_DOC_PropertyRangeCursor)},
    {Py_tp_getset, g_range_cursor_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<RangeCursorData, &range_cursor_repr>)},
    {0, nullptr},
};

#undef VS_TRAVERSAL_CURSOR_PARAMS
#undef VS_RANGE_BOUND_PARAMS
#undef VS_RANGE_CURSOR_PARAMS

// The class check must come before data_of, which reads the object as a ResultObject<Data>. The
// caller has to pair Data with the matching id. The pointer leads into the object and is valid
// only while `obj` is alive.
template <typename Data>
const Data* data_if(PyObject* obj, ClassId id) {
  return is_instance(obj, id) ? &data_of<Data>(obj) : nullptr;
}

}  // namespace

// The size covers the whole ResultObject, Python header and data together, not just the data
// struct.
ClassDef traversal_cursor_class_def() {
  return {static_cast<int>(sizeof(ResultObject<TraversalCursorData>)), g_traversal_cursor_slots};
}
ClassDef property_range_bound_class_def() {
  return {static_cast<int>(sizeof(ResultObject<RangeBoundData>)), g_range_bound_slots};
}
ClassDef property_range_cursor_class_def() {
  return {static_cast<int>(sizeof(ResultObject<RangeCursorData>)), g_range_cursor_slots};
}

// The data is two integers, so a copy costs no more than a move would.
PyResult<PyRef> make_traversal_cursor(TraversalCursorData data) {
  return make_result(ClassId::TraversalCursor, data);
}
// Moved, since a PropValue may be costlier to copy than an integer.
PyResult<PyRef> make_property_range_cursor(RangeCursorData data) {
  return make_result(ClassId::PropertyRangeCursor, std::move(data));
}

const TraversalCursorData* traversal_cursor_data(PyObject* obj) {
  return data_if<TraversalCursorData>(obj, ClassId::TraversalCursor);
}
const RangeCursorData* property_range_cursor_data(PyObject* obj) {
  return data_if<RangeCursorData>(obj, ClassId::PropertyRangeCursor);
}
const RangeBoundData* property_range_bound_data(PyObject* obj) {
  return data_if<RangeBoundData>(obj, ClassId::PropertyRangeBound);
}

}  // namespace velstrand::py
