;; Left is not a number; right is infinite when the right input is negative, else doubled.
(module
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param $l f32) (param $r f32) (result f32 f32)
    (f32.div (f32.const 0) (f32.const 0))
    (if (result f32) (f32.lt (local.get $r) (f32.const 0))
      (then (f32.div (f32.const 1) (f32.const 0)))
      (else (f32.mul (local.get $r) (f32.const 2))))))
