;; Prepare refuses with status 7.
(module
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 7))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param f32 f32) (result f32 f32) (f32.const 9) (f32.const 9)))
