;; Only the legacy entry point names: swaps the channels and negates them.
(module
  (func (export "tonewell_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "tonewell_reset"))
  (func (export "tonewell_process") (param $l f32) (param $r f32) (result f32 f32)
    (f32.neg (local.get $r))
    (f32.neg (local.get $l)))
  (func (export "tonewell_get_latency_samples") (result i32) (i32.const 64)))
