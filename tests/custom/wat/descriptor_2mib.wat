;; A descriptor of 2097152 bytes: a name, then one comment line of zero bytes.
(module
  (memory (export "memory") 33)
  (data (i32.const 0) "effect.name=Big\n#")
  (func (export "audiofx_descriptor_ptr") (result i32) (i32.const 0))
  (func (export "audiofx_descriptor_len") (result i32) (i32.const 2097152))
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param f32 f32) (result f32 f32) (local.get 0) (local.get 1)))
