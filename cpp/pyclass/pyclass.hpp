// Defines Python functions and classes from C++: real parameter lists, inspectable signatures,
// descriptor binding, super() and module globals read at call time.
#pragma once

#include "common/pybind.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace pyclass {

/// One entry of a parameter list, written once where the method is defined; both the
/// argument binding and `inspect.signature` are derived from it.
struct Param {
    enum class Kind { PositionalOrKeyword, VarPositional, VarKeyword };

    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    py::object default_value;       ///< null: the parameter is required
    py::object annotation;          ///< null: no annotation
    py::object exact_type;          ///< when set, the argument's type must be exactly this type

    /// `arg("seed") = 42` gives the parameter a default, as in a Python `def`.
    template <class T, std::enable_if_t<!std::is_base_of_v<py::handle, std::decay_t<T>>, int> = 0>
    Param &operator=(T &&value) {
        default_value = py::cast(std::forward<T>(value));
        return *this;
    }
    Param &operator=(py::object value) {
        default_value = std::move(value);
        return *this;
    }
    /// Annotation that the call enforces: the argument's type must be exactly `type` (which
    /// also becomes the annotation, unless `annotate` gives another).
    Param &require_exact(PyTypeObject *type);
    /// The annotation `inspect.signature` shows (for instance a string, as written in a
    /// `def`); it documents the parameter and is not enforced.
    Param &annotate(py::object value);
};

/// A global name as Python code reads it: from the dict `globals`, then from its
/// `__builtins__` (a module or a mapping) or, without one, the builtins module; NameError when
/// neither holds it. Errors of the lookups themselves propagate.
py::object lookup_global(py::handle globals, const char *name);

/// A positional-or-keyword parameter.
Param arg(std::string name);
/// `*name`
Param star_args(std::string name);
/// `**name`
Param star_kwargs(std::string name);

using Params = std::vector<Param>;

class Call;
/// A function's C++ body. It captures no Python object: the garbage collector cannot see
/// into it (such objects go in the function's closure).
using Body = std::function<py::object(const Call &)>;

/// The bound arguments of one call, as a body sees them.
class Call {
public:
    /// The first parameter (the instance for a method).
    py::handle self() const { return values_.at(0); }
    /// The argument bound to a parameter, by name (for `*args` a tuple, for `**kw` a dict).
    py::handle operator[](const char *name) const;

    /// A module global, looked up by name now (then the builtins), as Python code would.
    py::object global(const char *name) const;
    /// `super(OwnerClass, self)`, for a method of a class made by ClassBuilder.
    py::object super() const;
    /// The globals dictionary of the module that defined the function.
    py::dict globals() const;
    /// The object given to make_function as `closure` (null when none was).
    py::object closure() const;

private:
    friend struct CallAccess;
    const struct FunctionImpl *fn_ = nullptr;
    std::vector<py::handle> values_;
};

/// A standalone function (a module function or a closure handed out to the user).
/// `globals` is the dictionary the body's global() reads from. What the body needs besides
/// its arguments goes in `closure` (read back with Call::closure()), not in the C++ body:
/// the garbage collector sees it there, so cycles through it are collected.
py::object make_function(py::dict globals, std::string name, std::string qualname, Params params,
                         Body body, const char *doc = nullptr,
                         py::object return_annotation = py::object(), py::object closure = py::object());

/// Defines `name` in module `m` as a function with the given parameter list.
py::object def_function(py::module_ &m, const char *name, Params params, Body body,
                        const char *doc = nullptr);

/// Builds a Python class on Python bases; members are added in the order defined, then
/// `finish()` runs the bases' metaclass, as a class statement does, and binds the class in
/// the module.
class ClassBuilder {
public:
    ClassBuilder(py::module_ &m, std::string name, py::tuple bases, const char *doc = nullptr);

    /// A method; the first parameter is the instance. `closure` is what the body reads back
    /// with Call::closure(), as for make_function.
    ClassBuilder &def(const char *name, Params params, Body body, const char *doc = nullptr,
                      py::object return_annotation = py::object(), py::object closure = py::object());
    /// A read-only property computed by `getter(self)`.
    ClassBuilder &property(const char *name, Body getter, const char *doc = nullptr);

    /// Creates the class, binds it as a module global and returns it.
    py::object finish();

private:
    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict globals_;
    std::vector<std::pair<std::string, py::object>> members_;
    std::vector<py::object> functions_;  // every function whose owner is this class
    const char *doc_;
};

}  // namespace pyclass
