;; The descriptor range runs past the end of the one-page memory.
(module
  (memory (export "memory") 1)
  (func (export "audiofx_descriptor_ptr") (result i32) (i32.const 65530))
  (func (export "audiofx_descriptor_len") (result i32) (i32.const 7))
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param f32 f32) (result f32 f32) (local.get 0) (local.get 1)))
