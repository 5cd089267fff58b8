"""The class layer: functions and classes defined from C++ behave like their Python twins."""
import inspect

import pytest

from kelvra.Orvalis import _pyclass_check as check


class Base:
    """A Python base whose __init__ records that super() reached it."""

    def __init__(self):
        self.base_ran = True


@pytest.fixture(scope="module")
def Demo():
    return check.make_class(Base)


def P(name, kind=inspect.Parameter.POSITIONAL_OR_KEYWORD, default=inspect.Parameter.empty):
    return inspect.Parameter(name, kind, default=default)


VAR_POS, VAR_KW = inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD


@pytest.mark.parametrize(
    "get, params",
    [
        pytest.param(lambda D: D.__init__, [P("self"), P("a"), P("b", default=2), P("args", VAR_POS), P("kwargs", VAR_KW)], id="unbound-init"),
        pytest.param(lambda D: D, [P("a"), P("b", default=2), P("args", VAR_POS), P("kwargs", VAR_KW)], id="class"),
        pytest.param(lambda D: D.update, [P("self"), P("x", default=None)], id="unbound-update"),
        pytest.param(lambda D: D(1).update, [P("x", default=None)], id="bound-update"),
        pytest.param(lambda D: check.read_value, [], id="module-function"),
    ],
)
def test_signatures(Demo, get, params):
    assert list(inspect.signature(get(Demo)).parameters.values()) == params


def test_metadata(Demo):
    assert Demo.__module__ == "kelvra.Orvalis._pyclass_check"
    assert Demo.__qualname__ == "Demo" and Demo.__doc__ == "A demo class."
    assert Demo.update.__qualname__ == "Demo.update"
    assert Demo.update.__name__ == "update"
    assert Demo.update.__doc__ == "Returns (self, x)."
    assert Demo.__init__.__annotations__ == {"return": "None"}
    assert inspect.signature(Demo.__init__).return_annotation == "None"
    assert Demo.update.__defaults__ == (None,)
    assert issubclass(Demo, Base)


@pytest.mark.parametrize(
    "call, expected",
    [
        pytest.param(lambda D: vars(D(1)), dict(a=1, b=2, args=(), kwargs={}), id="defaults"),
        pytest.param(lambda D: vars(D(1, 3, 4, 5, k=6)), dict(a=1, b=3, args=(4, 5), kwargs={"k": 6}), id="extras"),
        pytest.param(lambda D: vars(D(b=7, a=8)), dict(a=8, b=7, args=(), kwargs={}), id="keywords"),
        pytest.param(lambda D: D(1).update(5)[1], 5, id="bound-positional"),
        pytest.param(lambda D: D(1).update(x=6)[1], 6, id="bound-keyword"),
        pytest.param(lambda D: D.update(D(1))[1], None, id="unbound-default"),
        pytest.param(lambda D: D(1, 2).total, 3, id="property"),
        pytest.param(lambda D: D(1).name_of("exp_auto"), "exp_auto", id="exact-type"),
    ],
)
def test_binding(Demo, call, expected):
    result = call(Demo)
    if isinstance(result, dict):
        result = {k: v for k, v in result.items() if k != "base_ran"}
    assert result == expected


def test_written_annotation_beside_an_exact_type_check(Demo):
    """A parameter can show an annotation text while its exact-type check still applies."""
    params = inspect.signature(Demo.labelled).parameters
    assert params["method"].annotation == "str" and params["size"].annotation == "Union[int, Sequence[int]]"
    assert Demo.labelled.__annotations__ == {"method": "str", "size": "Union[int, Sequence[int]]"}
    assert Demo(1).labelled() == ("exp_auto", 1) and Demo(1).labelled("euler", size="any") == ("euler", "any")

    class Text(str):
        pass

    with pytest.raises(TypeError) as info:
        Demo(1).labelled(Text("euler"))
    assert str(info.value) == "Argument 'method' has incorrect type (expected str, got Text)"


def test_super_reaches_the_python_base(Demo):
    assert Demo(1).base_ran is True


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda D: D(), "Demo.__init__() missing 1 required positional argument: 'a'"),
        (lambda D: D(1).update(1, 2), "Demo.update() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda D: D.update(), "Demo.update() missing 1 required positional argument: 'self'"),
        (lambda D: D(1).update(y=1), "Demo.update() got an unexpected keyword argument 'y'"),
        (lambda D: D(1).update(1, x=2), "Demo.update() got multiple values for argument 'x'"),
        (lambda D: D(1, a=2), "Demo.__init__() got multiple values for argument 'a'"),
        (lambda D: check.read_value(1), "read_value() takes 0 positional arguments but 1 was given"),
        (lambda D: D(1).twice(2), "Demo.twice() takes 1 positional argument but 2 were given"),
        (lambda D: D(1).name_of(3), "Argument 'method' has incorrect type (expected str, got int)"),
        # Keywords are matched before surplus positional arguments are reported, as for a def.
        (lambda D: D(1).update(1, 2, bogus=1), "Demo.update() got an unexpected keyword argument 'bogus'"),
        (lambda D: D(1).update(1, 2, x=1), "Demo.update() got multiple values for argument 'x'"),
        (lambda D: D(1).update(**{"x\0junk": 5}), "Demo.update() got an unexpected keyword argument 'x\x00junk'"),
    ],
)
def test_bad_calls_raise_type_error(Demo, call, message):
    with pytest.raises(TypeError) as info:
        call(Demo)
    assert str(info.value) == message


def test_body_does_not_run_on_a_bad_call(Demo):
    class Counting(Demo):
        calls = 0

        def update(self, x=None):
            Counting.calls += 1
            return super().update(x)

    with pytest.raises(TypeError):
        Counting(1).twice(0)
    assert Counting.calls == 0


def test_method_reads_its_closure(Demo):
    d = Demo(1)
    closure, self = d.tagged()
    assert closure == "the closure" and self is d


def test_python_subclass_overrides_a_cpp_method(Demo):
    class Sub(Demo):
        def update(self, x=None):
            return ("sub", super().update(x)[1])

    # twice() looks update up on the instance, so the override is used from C++ too.
    assert Sub(4).twice() == ("sub", 4)
    assert list(inspect.signature(Sub(1).update).parameters) == ["x"]


def test_property_is_read_only_and_documented(Demo):
    assert isinstance(Demo.__dict__["total"], property)
    assert Demo.total.__doc__ == "Sum of a and b."
    with pytest.raises(AttributeError):
        Demo(1).total = 5


def test_functions_copy_and_pickle_like_defs(Demo):
    import copy
    import pickle

    for fn in (check.read_value, Demo.update):
        assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    assert pickle.loads(pickle.dumps(check.read_value)) is check.read_value


def test_module_globals_are_read_at_call_time(monkeypatch):
    assert check.read_value() == 1
    monkeypatch.setattr(check, "VALUE", 42)
    assert check.read_value() == 42
    monkeypatch.delattr(check, "VALUE")
    with pytest.raises(NameError, match="name 'VALUE' is not defined"):
        check.read_value()


def test_errors_from_the_body_propagate(Demo):
    # The property adds a and b: a str and an int make Python's own TypeError.
    with pytest.raises(TypeError, match="can only concatenate str"):
        Demo("x", 1).total


# The modules' classes against classes written in Python with the parameter lists, defaults
# and annotations that the modules document. A Python class shows its __init__'s signature
# without `self`, return annotation included: the probe's constructor is annotated as
# returning "None", so both show `-> 'None'`; a constructor without annotations shows none.
TWIN_SOURCES = {
    ("netprobe", "BrainpyBase"): '''
class BrainpyBase:
    def __init__(self, network, inpE, seed=42) -> "None": pass
    def count_neuron(self): pass
    def count_proj(self): pass
    def get_neuron_property(self): pass
    def get_proj_property(self): pass
    def get_connection_matrix(self): pass
    def get_neuron_num(self): pass
''',
    ("balancenet", "EINet"): '''
class EINet(bp.DynamicalSystem):
    def __init__(self, ne, ni, connect_prob, method, allow_multi_conn): pass
    def update(self, inpE): pass
    def dump(self, download_path, inpE, nStep, jit=True): pass
''',
    ("balancenet", "Exponential"): '''
class Exponential(bp.Projection):
    def __init__(self, pre, post, delay, prob, g_max, tau, E, method, allow_multi_conn): pass
''',
    ("groupnet", "EINet"): '''
class EINet(bp.DynamicalSystem):
    def __init__(self, ne, ni, connect_prob, method, allow_multi_conn): pass
    def update(self, inpE): pass
    def dump(self, download_path, inpE, nStep, jit=True): pass
''',
    ("groupnet", "Exponential"): '''
class Exponential(bp.Projection):
    def __init__(self, pre, post, delay, prob, g_max, tau, E, method, allow_multi_conn): pass
''',
    ("groupnet", "Customized_initializer"): '''
class Customized_initializer(base):
    def __init__(self, value=1.0): pass
    def __call__(self, shape, dtype=None): pass
    def __repr__(self): pass
''',
}


@pytest.mark.parametrize("module, name", list(TWIN_SOURCES), ids=lambda v: v)
def test_module_classes_show_what_python_classes_show(module, name):
    import importlib

    import brainpy as bp

    ours = getattr(importlib.import_module(f"kelvra.Orvalis.{module}"), name)
    scope = {"bp": bp, "base": ours.__bases__[0]}
    exec(TWIN_SOURCES[module, name], scope)
    twin = scope[name]
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))
    assert inspect.signature(ours) == inspect.signature(twin)
    methods = [k for k, v in vars(twin).items() if inspect.isfunction(v)]
    for method in methods:
        mine, theirs = getattr(ours, method), getattr(twin, method)
        assert inspect.signature(mine) == inspect.signature(theirs), method
        assert mine.__annotations__ == theirs.__annotations__, method
    assert [k for k in vars(ours) if k in methods] == methods


# Inputs that once crashed the interpreter or read freed memory, each run in a fresh one: the
# script prints what it got, which must be the exception's text or the right result.
FRESH_INTERPRETER_CASES = {
    # The function type has no constructor: a function without its C++ part cannot be made.
    "instantiate-function-type": (
        """
from kelvra.Orvalis import _pyclass_check as check, netprobe
for fn in (check.read_value, netprobe.checkAttr):
    for make in (type(fn), lambda: object.__new__(type(fn))):
        try:
            print(repr(make()))
        except TypeError as e:
            print(type(e).__name__, e)
""",
        ["TypeError cannot create 'kelvra.Orvalis.function' instances",
         "TypeError object.__new__(kelvra.Orvalis.function) is not safe, use kelvra.Orvalis.function.__new__()"] * 2,
    ),
    # Every collection while functions are made rebinds the module's __name__ to a new string,
    # freeing the one before: __module__ must be the name the module had when the function was
    # made, not what took its memory. The objects kept before each call move the collection
    # across make_function's allocations.
    "module-name-rebound-by-a-collection": (
        """
import gc
from kelvra.Orvalis import _pyclass_check as check
g = {}
rebinds = []
def rebind(phase, info):
    if phase == "start":
        rebinds.append(1)
        g["__name__"] = "".join(["module", "-rebound"])
gc.callbacks.append(rebind)
gc.set_threshold(10)
modules, keep, during = [], [], 0
for i in range(16):
    gc.collect()
    keep.append([[] for _ in range(i)])
    g["__name__"] = "".join(["module", "-", str(i)])
    before = len(rebinds)
    modules.append(check.function_in(g).__module__)
    during += len(rebinds) > before
gc.callbacks.remove(rebind)
print(modules == ["module-" + str(i) for i in range(16)], during == 16)
""",
        ["True True"],
    ),
    # The exact type of a parameter is held by the function, though its annotation is a text.
    "exact-type-held-by-the-function": (
        """
import gc
from kelvra.Orvalis import _pyclass_check as check
class Exact:
    pass
held = check.holding(annotation="Exact", exact_type=Exact)
del Exact
gc.collect()
others = [type("Other" + str(i), (), {}) for i in range(50)]
try:
    held(1)
except TypeError as e:
    print(e)
""",
        ["Argument 'x' has incorrect type (expected Exact, got int)"],
    ),
}


@pytest.mark.parametrize("script, expected", FRESH_INTERPRETER_CASES.values(), ids=FRESH_INTERPRETER_CASES)
def test_inputs_that_crashed_end_in_python(script, expected):
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-X", "dev", "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == expected


class Collides:
    """A key with the hash of `name` whose comparison raises, as a broken key in a dict can."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise RuntimeError(f"cannot compare with {other!r}")


def builtins_module(**names):
    import types

    module = types.ModuleType("my_builtins")
    vars(module).update(names)
    return module


class GetItem:
    """A non-dict mapping for `__builtins__`: its __getitem__ answers or raises as given."""

    def __init__(self, answer):
        self.answer = answer

    def __getitem__(self, key):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.mark.parametrize(
    "globals_, name, expected",
    [
        pytest.param({"x": 1}, "x", 1, id="module-global"),
        pytest.param({}, "len", len, id="builtins-module"),
        pytest.param({"__builtins__": {"len": "mine"}}, "len", "mine", id="builtins-dict"),
        pytest.param({"__builtins__": builtins_module(len="module's")}, "len", "module's", id="builtins-as-module"),
        pytest.param({"__builtins__": GetItem("mapped")}, "len", "mapped", id="builtins-mapping"),
        pytest.param({}, "nowhere", NameError("name 'nowhere' is not defined"), id="missing"),
        pytest.param({"__builtins__": {}}, "len", NameError("name 'len' is not defined"), id="not-in-its-builtins"),
        pytest.param({"__builtins__": GetItem(KeyError("len"))}, "len", NameError("name 'len' is not defined"),
                     id="mapping-key-error"),
        pytest.param({"__builtins__": GetItem(ValueError("broken mapping"))}, "len", ValueError("broken mapping"),
                     id="mapping-error-propagates"),
        pytest.param({Collides("x"): 1}, "x", RuntimeError("cannot compare with 'x'"), id="globals-key-raises"),
        pytest.param({Collides("__builtins__"): 1}, "len", RuntimeError("cannot compare with '__builtins__'"),
                     id="builtins-key-raises"),
        pytest.param({"__builtins__": {Collides("len"): 1}}, "len", RuntimeError("cannot compare with 'len'"),
                     id="builtins-dict-key-raises"),
    ],
)
def test_global_lookup_as_python_code_does(globals_, name, expected):
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as info:
            check.lookup(globals_, name)
        assert str(info.value) == str(expected)
    else:
        assert check.lookup(globals_, name) is expected


def test_module_name_lookup_errors_propagate():
    with pytest.raises(RuntimeError, match="cannot compare with '__name__'"):
        check.function_in({Collides("__name__"): 1})
    assert check.function_in({"__name__": "here"}).__module__ == "here"
    assert check.function_in({}).__module__ is None


def _method_of_a_new_class(box):
    cls = check.make_class(Base)
    del check.Demo  # the class is held by its methods only
    return cls.update


# Each builds a function that holds `box` through one of its parts; the test puts the function
# in the box.
CYCLES = {
    "default": lambda box: check.holding(default=box),
    "annotation": lambda box: check.holding(annotation=box),
    "closure": lambda box: check.holding(closure=box),
    "exact-type": lambda box: check.holding(annotation="Exact", exact_type=type("Exact", (), {"box": box})),
    "globals": lambda box: check.function_in({"box": box}),
    "owner": _method_of_a_new_class,
}


@pytest.mark.parametrize("build", CYCLES.values(), ids=CYCLES)
def test_cycles_through_what_a_function_holds_are_collected(build):
    import gc
    import weakref

    box = []
    fn = build(box)
    box.append(fn)
    ref = weakref.ref(fn)
    del box, fn
    gc.collect()
    assert ref() is None
