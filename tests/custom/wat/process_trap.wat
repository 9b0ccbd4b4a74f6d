;; Halves the first two frames, then traps on every call after.
(module
  (global $calls (mut i32) (i32.const 0))
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset") (unreachable))
  (func (export "audiofx_process") (param $l f32) (param $r f32) (result f32 f32)
    (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
    (if (i32.gt_s (global.get $calls) (i32.const 2))
      (then (unreachable)))
    (f32.mul (local.get $l) (f32.const 0.5))
    (f32.mul (local.get $r) (f32.const 0.5))))
