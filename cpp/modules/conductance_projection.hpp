// The conductance projection `Exponential` of the reference networks: the class on brainpy's
// own parts (groupnet, balancenet; one class of this name per module), and the align-post
// projection it keeps, which kernelnet's own `Exponential` builds from its own classes.
#pragma once

#include "common/pybind.hpp"
#include "pyclass/pyclass.hpp"

namespace conductance_projection {

/// Creates the class `Exponential` on `bp.Projection` (read from the module global `bp` now)
/// and binds it in `m`.
py::object define_exponential(py::module_ &m);

/// For a wrapper constructor `c` (pre, post, delay, prob, g_max, tau, E, method,
/// allow_multi_conn), sets `self.pron` to `projection(pre=pre, delay=delay, comm=comm, syn=syn,
/// out=out, post=post)` with comm = `bp.dnn.EventCSRLinear(bp.conn.FixedProb(prob,
/// pre=pre.num, post=post.num, seed=42, allow_multi_conn=allow_multi_conn), g_max)`, syn =
/// `synapse(size=post.num, tau=tau, method=method)` and out = `bp.dyn.COBA(E=E)`. `g_max` goes
/// through unchanged: an integer weight stays an integer.
void build_pron(const pyclass::Call &c, py::handle projection, py::handle synapse);

/// One projection of a network constructor `c`: `Exponential(self.<pre>, self.<post>,
/// delay=0.0, prob=connect_prob, g_max=g_max, tau=tau, E=E, method=method,
/// allow_multi_conn=allow_multi_conn)`, with `Exponential` read from the module globals now.
/// `g_max` goes through as given (an integer weight stays an integer).
py::object connect(const pyclass::Call &c, const char *pre, const char *post, py::object g_max, double tau,
                   double E);

}  // namespace conductance_projection
