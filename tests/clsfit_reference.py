"""The training that importing clsfit performs, written out as plain brainpy code, for
tests/test_clsfit.py: the values the modules print are compared with these.

    python clsfit_reference.py

Prints one line, a JSON object: the thirty progress lines, and digests of the drawn input mask
and labels (the same digests the sessions report for the modules' `mask` and `y_data`).
"""
import json

import brainpy as bp
import brainpy.math as bm

from clsfit_digest import digest


class RefSNN(bp.DynamicalSystem):
    def __init__(self, num_in, num_rec, num_out):
        super().__init__()
        self.r = bp.dyn.Lif(num_rec, tau=10., V_reset=0., V_rest=0., V_th=1., method="euler", spk_reset="hard")
        self.o = bp.dyn.Integrator(num_out, tau=10.)

        def projection(n_in, n_out):
            comm = bp.dnn.Linear(n_in, n_out, W_initializer=bp.init.KaimingNormal(scale=20.), b_initializer=None)
            return bp.Sequential(comm=comm, syn=bp.dyn.Expon(n_out, tau=10., method="euler"))

        self.i2r = projection(num_in, num_rec)
        self.r2o = projection(num_rec, num_out)

    def update(self, spike):
        return self.o(self.r2o(self.r(self.i2r(spike))))


class RefTrainer:
    def __init__(self, net, opt, num_step, num_sample):
        self.net, self.opt, self.num_step, self.num_sample = net, opt, num_step, num_sample
        opt.register_train_vars(net.train_vars().unique())
        self.f_grad = bm.grad(self.f_loss, grad_vars=opt.vars_to_train, return_value=True, has_aux=True)

    def f_loss(self, x_data, y_data):
        self.net.reset(self.num_sample)
        outs = bm.for_loop(self.net.step_run, (bm.arange(self.num_step), x_data))[-1]
        return bp.losses.cross_entropy_loss(outs, y_data), bm.mean(y_data == bm.argmax(outs, axis=1))

    @bm.cls_jit
    def f_train(self, x_data, y_data):
        grads, loss, acc = self.f_grad(x_data, y_data)
        self.opt.update(grads)
        return loss, acc


bm.set_dt(1.0)
bm.random.seed(42)
mask = bm.random.rand(8, 256, 784)
x = bm.asarray(mask < 0.01, dtype=bm.float_)
y = bm.asarray(bm.random.rand(256) < 0.5, dtype=bm.float_)
with bm.training_environment():
    net = RefSNN(784, 128, 2)
trainer = RefTrainer(net, bp.optim.Adam(lr=0.004), 8, 256)
lines = []
for epoch in range(30):
    loss, acc = trainer.f_train(x, y)
    lines.append(f"Train {epoch + 1} iEpoch, loss {loss}, acc{acc}")
print(json.dumps(dict(lines=lines, digests=dict(mask=digest(mask), y=digest(y)))))
