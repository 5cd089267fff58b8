// What the reference networks' `EINet` classes share (see reference_network.hpp).
#include "modules/reference_network.hpp"

using pyclass::arg;
using pyclass::Call;

namespace reference_network {

pyclass::Params init_params() {
    return {arg("self"), arg("ne"), arg("ni"), arg("connect_prob"), arg("method"), arg("allow_multi_conn")};
}

py::object refractory_period(const Call &c) {
    py::object dt = c.global("bm").attr("get_dt")();
    // Python's operators do the arithmetic, so `dt` may be any object that supports them; a step
    // of 0.1 gives 0.1 * 5.0 + 0.0001 = 0.5001.
    return dt * py::float_(5.0) + py::float_(0.0001);
}

py::object update(const Call &c) {
    py::handle self = c.self();
    self.attr("E2E")();
    self.attr("E")(c["inpE"]);
    // Looked up only after `E` has been called, so the caller gets the attribute as this step left
    // it.
    return self.attr("E").attr("spike");
}

pyclass::Params update_params() { return {arg("self"), arg("inpE")}; }

const char *const kUpdateDoc = "Steps ``E2E``, then ``E`` with ``inpE``; returns ``E.spike``.";

}  // namespace reference_network
