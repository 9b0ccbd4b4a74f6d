;; Prepare and reset, but no process entry point under either name.
(module
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset")))
