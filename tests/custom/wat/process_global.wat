;; "audiofx_process" is a global, not a function.
(module
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (global (export "audiofx_process") i32 (i32.const 0))
  (func (export "tonewell_process") (param f32 f32) (result f32 f32) (local.get 0) (local.get 1)))
