// The function type behind every method the modules define from C++, and the class builder.
//
// A function object binds its arguments exactly as CPython binds those of a `def` (same
// TypeError texts, raised before the body runs), binds to instances as a descriptor, and
// carries `__signature__`, `__name__`, `__qualname__`, `__module__`, `__doc__`,
// `__annotations__` and `__defaults__` in its `__dict__`, so `inspect.signature` sees the
// parameter list: brainpy inspects `update`'s signature at every call and reads the
// parameter names of integrator right-hand sides.
#include "pyclass/pyclass.hpp"

#include <pybind11/detail/exception_translation.h>
#include <pybind11/gil_safe_call_once.h>

#include <cstring>
#include <structmember.h>

namespace pyclass {

// The fixed binding plan of one function object. make_function works it out once from the
// parameter list and function_vectorcall reads it at each call. Because the positional parameters
// precede `*` and `**`, an index below n_positional addresses the same parameter in params, in
// names and in the values of a Call.
struct FunctionImpl {
    std::string qualname;
    Params params;
    std::vector<py::object> names;  // parameter names as str, for keyword matching
    size_t n_positional = 0;  // positional-or-keyword parameters, all before * and **
    size_t n_required = 0;    // leading positional parameters without a default
    int var_positional = -1;  // index of *args in params, or -1
    int var_keyword = -1;     // index of **kwargs in params, or -1
    Body body;
    py::dict globals;
    // The class that Call::super() starts from. It stays None until ClassBuilder::finish() has
    // created the class, and for good in a function made by def_function.
    py::object owner = py::none();
    py::object closure;  // what a function handed out at run time carries (visited by the GC)
};

namespace {

// The instance layout seen by CPython. PyObject_GC_New does not zero the fields after the header,
// so make_function must set each one, and function_members publishes the offsets of the first
// three. impl is owned and is deleted in function_dealloc.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakreflist;
    FunctionImpl *impl;
};

// Adds the "s" for each count but 1, zero included: "1 positional argument", "0 positional
// arguments".
std::string plural(size_t n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": CPython's list of missing arguments.
std::string name_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // With three names, i = 1 gets ", " and i = 2 gets ", and "; with exactly two names the
        // separator is " and " without a comma.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Returns nullptr so that a caller can set the error and leave in one return statement.
PyObject *type_error(const std::string &msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return nullptr;
}

/// `d.get(key)` for a dict, as a strong reference (null when absent); errors of the lookup
/// (a key's `__eq__`, MemoryError) propagate.
py::object dict_get(py::handle d, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

const char kCleared[] = "function called after the garbage collector cleared it";

}  // namespace

// Gives the binding code access to Call's private state.
struct CallAccess {
    static void init(Call &c, const FunctionImpl *fn, size_t n) {
        c.fn_ = fn;
        // An empty handle means "not supplied yet"; the duplicate check and the filling of
        // defaults both depend on it.
        c.values_.assign(n, py::handle());
    }
    static std::vector<py::handle> &values(Call &c) { return c.values_; }
};

namespace {

/// Binds one call's arguments to a function's parameters as CPython binds those of a def, in
/// CPython's order: positional arguments fill the leading parameters, keywords are matched,
/// then surplus positional and missing arguments are reported, and exact-type annotations
/// checked. Each step returns false with the TypeError (or the error of a comparison) set.
class ArgumentBinder {
public:
    ArgumentBinder(const FunctionImpl &fn, std::vector<py::handle> &values) : fn_(fn), values_(values) {}

    bool positional(PyObject *const *args, size_t nargs) {
        nargs_ = nargs;
        const size_t n_bound = std::min(nargs, fn_.n_positional);
        for (size_t i = 0; i < n_bound; ++i) values_[i] = args[i];
        if (fn_.var_positional >= 0) {
            extra_args_ = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(nargs - n_bound)));
            if (!extra_args_) return false;
            for (size_t i = n_bound; i < nargs; ++i) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(extra_args_.ptr(), static_cast<Py_ssize_t>(i - n_bound), args[i]);
            }
            values_[static_cast<size_t>(fn_.var_positional)] = extra_args_;
        }
        if (fn_.var_keyword >= 0) {
            extra_kwargs_ = py::reinterpret_steal<py::object>(PyDict_New());
            if (!extra_kwargs_) return false;
            values_[static_cast<size_t>(fn_.var_keyword)] = extra_kwargs_;
        }
        return true;
    }

    /// `kwnames` names the values that follow the positional arguments (vectorcall's layout).
    bool keywords(PyObject *const *kwvalues, PyObject *kwnames) {
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = kwvalues[k];
            size_t i = 0;
            for (; i < fn_.n_positional; ++i) {
                PyObject *name = fn_.names[i].ptr();
                if (key == name) break;
                const int eq = PyObject_RichCompareBool(key, name, Py_EQ);
                if (eq < 0) return false;
                if (eq) break;
            }
            if (i < fn_.n_positional) {
                if (values_[i]) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qualname(), key);
                    return false;
                }
                values_[i] = value;
            } else if (fn_.var_keyword >= 0) {
                if (PyDict_SetItem(extra_kwargs_.ptr(), key, value) < 0) return false;
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname(), key);
                return false;
            }
        }
        return true;
    }

    /// Surplus positional arguments, then defaults for the parameters left, then those missing.
    bool complete() {
        if (nargs_ > fn_.n_positional && fn_.var_positional < 0) {
            const std::string takes = fn_.n_required == fn_.n_positional
                                          ? plural(fn_.n_positional, "positional argument")
                                          : "from " + std::to_string(fn_.n_required) + " to " +
                                                std::to_string(fn_.n_positional) + " positional arguments";
            type_error(fn_.qualname + "() takes " + takes + " but " + std::to_string(nargs_) +
                       (nargs_ == 1 ? " was" : " were") + " given");
            return false;
        }
        std::vector<std::string> missing;
        for (size_t i = 0; i < fn_.n_positional; ++i) {
            if (values_[i]) continue;
            if (fn_.params[i].default_value)
                values_[i] = fn_.params[i].default_value;
            else
                missing.push_back(fn_.params[i].name);
        }
        if (missing.empty()) return true;
        type_error(fn_.qualname + "() missing " + plural(missing.size(), "required positional argument") + ": " +
                   name_list(missing));
        return false;
    }

    bool exact_types() const {
        for (size_t i = 0; i < fn_.n_positional; ++i) {
            const Param &p = fn_.params[i];
            if (p.exact_type && reinterpret_cast<PyObject *>(Py_TYPE(values_[i].ptr())) != p.exact_type.ptr()) {
                // CPython's own text for an exact-type argument check, each name cut at 200 characters.
                PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                             p.name.c_str(), reinterpret_cast<PyTypeObject *>(p.exact_type.ptr())->tp_name,
                             Py_TYPE(values_[i].ptr())->tp_name);
                return false;
            }
        }
        return true;
    }

private:
    const char *qualname() const { return fn_.qualname.c_str(); }

    const FunctionImpl &fn_;
    std::vector<py::handle> &values_;
    size_t nargs_ = 0;
    py::object extra_args_, extra_kwargs_;  // the *args tuple and **kwargs dict, held for the call
};

/// Runs the body on the bound arguments; a C++ error becomes the Python exception it stands for.
PyObject *run_body(const FunctionImpl &fn, const Call &call) {
    try {
        py::object result = fn.body(call);
        return result.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *self = reinterpret_cast<FunctionObject *>(callable);
    if (!self->impl) {
        PyErr_SetString(PyExc_RuntimeError, kCleared);
        return nullptr;
    }
    const FunctionImpl &fn = *self->impl;
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    Call call;
    CallAccess::init(call, &fn, fn.params.size());
    ArgumentBinder bind(fn, CallAccess::values(call));
    if (!bind.positional(args, nargs) || !bind.keywords(args + nargs, kwnames) || !bind.complete() ||
        !bind.exact_types())
        return nullptr;
    return run_body(fn, call);
}

PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    // The tuple-and-dict entry point unpacks its arguments and forwards to the vectorcall, so both
    // ways of calling share one binding routine.
    return PyVectorcall_Call(self, args, kwargs);
}

PyObject *function_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
    // Access through the class passes no instance and yields the function itself; access through
    // an instance yields a bound method that supplies it as first argument.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->impl) return PyUnicode_FromFormat("<function (cleared) at %p>", self);
    return PyUnicode_FromFormat("<function %s at %p>", f->impl->qualname.c_str(), self);
}

// Every Python object the impl holds (the body holds none), so cycles through defaults,
// annotations, the closure, the globals or the owner class are collected.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    if (const FunctionImpl *impl = f->impl) {
        for (const Param &p : impl->params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
            Py_VISIT(p.exact_type.ptr());
        }
        for (const py::object &name : impl->names) Py_VISIT(name.ptr());
        Py_VISIT(impl->globals.ptr());
        Py_VISIT(impl->owner.ptr());
        Py_VISIT(impl->closure.ptr());
    }
    return 0;
}

// Drops the impl whole: releasing its objects can run Python code, which then finds the
// function cleared instead of half torn down.
int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    FunctionImpl *impl = f->impl;
    f->impl = nullptr;
    delete impl;
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<FunctionObject *>(self)->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Pickled by reference, like a def: the name is looked up in its module again.
PyObject *function_reduce(PyObject *self, PyObject *) { return PyObject_GetAttrString(self, "__qualname__"); }

// Functions are immutable to copy and deepcopy, as defs are.
PyObject *function_copy(PyObject *self, PyObject *) {
    Py_INCREF(self);
    return self;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec recognises these special names and copies the offsets into the type's slots.
// They must follow FunctionObject when its layout changes, which offsetof ensures.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The dict offset alone gives instances attribute storage; this entry is what makes `__dict__`
// itself readable and assignable.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "kelvra.Orvalis.function",
    sizeof(FunctionObject),
    0,
    // METHOD_DESCRIPTOR: `obj.method(...)` may call us with obj prepended, as for a def.
    // DISALLOW_INSTANTIATION: only make_function makes one (with its impl).
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Made on first use, which runs Python code: pybind11's call-once releases the GIL while it
// waits, so a second thread cannot deadlock on it or make a second type. Never freed.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<PyTypeObject *> function_type_storage;

PyTypeObject *function_type() {
    return function_type_storage
        .call_once_and_store_result([] {
            auto *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&function_spec));
            if (!type) throw py::error_already_set();
            return type;
        })
        .get_stored();
}

// An absent default or annotation has to be passed as `Parameter.empty`, since None would show up
// as a real default or annotation of None.
py::object build_signature(const Params &params, const py::object &return_annotation) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list list;
    for (const Param &p : params) {
        const char *kind = p.kind == Param::Kind::VarPositional ? "VAR_POSITIONAL"
                           : p.kind == Param::Kind::VarKeyword  ? "VAR_KEYWORD"
                                                                : "POSITIONAL_OR_KEYWORD";
        list.append(Parameter(p.name, Parameter.attr(kind),
                              "default"_a = p.default_value ? p.default_value : empty,
                              "annotation"_a = p.annotation ? p.annotation : empty));
    }
    py::object ret = return_annotation ? return_annotation : py::object(inspect.attr("Signature").attr("empty"));
    return inspect.attr("Signature")(list, "return_annotation"_a = ret);
}

}  // namespace

Param &Param::require_exact(PyTypeObject *type) {
    exact_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type));
    if (!annotation) annotation = exact_type;
    return *this;
}

// Only for introspection: binding never compares a value with its annotation.
Param &Param::annotate(py::object value) {
    annotation = std::move(value);
    return *this;
}

Param arg(std::string name) {
    Param p;
    p.name = std::move(name);
    return p;
}

Param star_args(std::string name) {
    Param p = arg(std::move(name));
    p.kind = Param::Kind::VarPositional;
    return p;
}

Param star_kwargs(std::string name) {
    Param p = arg(std::move(name));
    p.kind = Param::Kind::VarKeyword;
    return p;
}

// Finds the slot by a linear search over the names. The handle is borrowed and must not be kept
// beyond the call without taking a reference. An unknown name is a mistake in the C++ body, so it
// raises a logic_error, which pybind11 turns into a RuntimeError.
py::handle Call::operator[](const char *name) const {
    for (size_t i = 0; i < fn_->params.size(); ++i)
        if (fn_->params[i].name == name) return values_[i];
    throw std::logic_error(std::string("no parameter named ") + name);
}

py::object lookup_global(py::handle globals, const char *name) {
    py::str key(name);
    if (py::object v = dict_get(globals, key)) return v;
    // As a def's builtins: its globals' __builtins__ (a module stands for its dict), else the
    // builtins module.
    py::object builtins = dict_get(globals, py::str("__builtins__"));
    if (!builtins) builtins = py::module_::import("builtins");
    if (PyModule_Check(builtins.ptr())) builtins = py::reinterpret_borrow<py::object>(PyModule_GetDict(builtins.ptr()));
    if (PyDict_Check(builtins.ptr())) {
        if (py::object v = dict_get(builtins, key)) return v;
    } else if (PyObject *v = PyObject_GetItem(builtins.ptr(), key.ptr())) {
        return py::reinterpret_steal<py::object>(v);
    } else if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        throw py::error_already_set();
    } else {
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

py::object Call::global(const char *name) const { return lookup_global(fn_->globals, name); }

py::object Call::super() const {
    // The two-argument form `super(owner, self)`, because a C++ body has no `__class__` cell for
    // the short form. Starting from the defining class, not from type(self), keeps an inherited
    // method from finding itself again.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type))(fn_->owner, self());
}


py::object Call::closure() const { return fn_->closure; }

py::dict Call::globals() const { return fn_->globals; }

py::object make_function(py::dict globals, std::string name, std::string qualname, Params params,
                         Body body, const char *doc, py::object return_annotation, py::object closure) {
    // Held from here on: what follows allocates, and a collection can run a __del__ that
    // rebinds the module's __name__.
    py::object module_name = dict_get(globals, py::str("__name__"));
    auto impl = std::make_unique<FunctionImpl>();
    impl->qualname = qualname;
    impl->closure = std::move(closure);
    impl->body = std::move(body);
    impl->globals = globals;
    bool seen_default = false;
    for (size_t i = 0; i < params.size(); ++i) {
        const Param &p = params[i];
        if (p.kind == Param::Kind::VarPositional) {
            impl->var_positional = static_cast<int>(i);
        } else if (p.kind == Param::Kind::VarKeyword) {
            impl->var_keyword = static_cast<int>(i);
        } else {
            if (impl->var_positional >= 0 || impl->var_keyword >= 0)
                throw std::logic_error(qualname + ": positional parameter after *args or **kwargs");
            if (p.default_value)
                seen_default = true;
            else if (seen_default)
                throw std::logic_error(qualname + ": required parameter after a default");
            else
                ++impl->n_required;
            ++impl->n_positional;
        }
    }
    impl->params = params;
    for (const Param &p : params) impl->names.push_back(py::str(p.name));

    py::dict annotations;
    for (const Param &p : params)
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    if (return_annotation) annotations["return"] = return_annotation;
    py::list defaults;
    for (const Param &p : params)
        if (p.default_value) defaults.append(p.default_value);

    PyTypeObject *tp = function_type();
    auto *obj = PyObject_GC_New(FunctionObject, tp);
    if (!obj) throw py::error_already_set();
    obj->vectorcall = function_vectorcall;
    obj->dict = nullptr;
    obj->weakreflist = nullptr;
    obj->impl = impl.release();
    PyObject_GC_Track(obj);
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(obj));

    fn.attr("__name__") = py::str(name);
    fn.attr("__qualname__") = py::str(qualname);
    fn.attr("__module__") = module_name ? module_name : py::object(py::none());
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    fn.attr("__annotations__") = annotations;
    fn.attr("__defaults__") = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    fn.attr("__signature__") = build_signature(params, return_annotation);
    return fn;
}

namespace {

FunctionImpl *impl_of(const py::object &fn) {
    FunctionImpl *impl = reinterpret_cast<FunctionObject *>(fn.ptr())->impl;
    if (!impl) {
        PyErr_SetString(PyExc_RuntimeError, kCleared);
        throw py::error_already_set();
    }
    return impl;
}

}  // namespace

// The module's own dict serves as globals, so the body sees names added to the module after this
// definition.
py::object def_function(py::module_ &m, const char *name, Params params, Body body, const char *doc) {
    py::object fn = make_function(m.attr("__dict__"), name, name, std::move(params), std::move(body), doc);
    m.attr(name) = fn;
    return fn;
}

ClassBuilder::ClassBuilder(py::module_ &m, std::string name, py::tuple bases, const char *doc)
    : module_(m), name_(std::move(name)), bases_(std::move(bases)), globals_(m.attr("__dict__")), doc_(doc) {}

ClassBuilder &ClassBuilder::def(const char *name, Params params, Body body, const char *doc,
                                py::object return_annotation, py::object closure) {
    py::object fn = make_function(globals_, name, name_ + "." + name, std::move(params), std::move(body),
                                  doc, std::move(return_annotation), std::move(closure));
    // Recorded twice: members_ supplies the class namespace, and functions_ lets finish() set the
    // owner once the class exists.
    functions_.push_back(fn);
    members_.emplace_back(name, fn);
    return *this;
}

ClassBuilder &ClassBuilder::property(const char *name, Body getter, const char *doc) {
    py::object fn = make_function(globals_, name, name_ + "." + name, {arg("self")}, std::move(getter), doc);
    // The bare getter is kept here because the member is a `property` object, on which impl_of
    // could not be used.
    functions_.push_back(fn);
    py::object builtins = py::module_::import("builtins");
    members_.emplace_back(name, builtins.attr("property")(fn, py::none(), py::none(),
                                                          doc ? py::object(py::str(doc)) : py::object(py::none())));
    return *this;
}

py::object ClassBuilder::finish() {
    // As a class statement does: the bases' metaclass prepares the namespace and builds the
    // class, which also runs __set_name__ and __init_subclass__.
    py::tuple prepared = py::module_::import("types").attr("prepare_class")(name_, bases_);
    py::object meta = prepared[0];
    py::object ns = prepared[1];
    py::dict kwds = prepared[2];
    ns["__module__"] = globals_["__name__"];
    ns["__qualname__"] = py::str(name_);
    if (doc_) ns["__doc__"] = py::str(doc_);
    // Members go in by name in definition order, so a later one replaces an earlier one of the
    // same name, and also the entries set just above.
    for (auto &[key, value] : members_) ns[py::str(key)] = value;
    py::object cls = meta(py::str(name_), bases_, ns, **kwds);
    // The class exists only once the metaclass has returned, so this is the earliest point at
    // which the methods and getters can learn the owner that Call::super() needs.
    for (auto &fn : functions_) impl_of(fn)->owner = cls;
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace pyclass
