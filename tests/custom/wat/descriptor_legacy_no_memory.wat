;; Legacy descriptor exports with a non-empty length, but no exported memory.
(module
  (memory 1)
  (func (export "tonewell_descriptor_ptr") (result i32) (i32.const 0))
  (func (export "tonewell_descriptor_len") (result i32) (i32.const 4))
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param f32 f32) (result f32 f32) (local.get 0) (local.get 1)))
