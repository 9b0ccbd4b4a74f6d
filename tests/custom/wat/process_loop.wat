;; Doubles the first three frames, then the fourth call never returns.
(module
  (global $calls (mut i32) (i32.const 0))
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param $l f32) (param $r f32) (result f32 f32)
    (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
    (if (i32.gt_s (global.get $calls) (i32.const 3))
      (then (loop $again (br $again))))
    (f32.mul (local.get $l) (f32.const 2))
    (f32.mul (local.get $r) (f32.const 2))))
