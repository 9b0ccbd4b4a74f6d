;; A valid module without the process entry point: it cannot run as an effect.
(module
  (import "host" "read_param" (func $read_param (param i32) (result f32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "effect.name=Broken\n")
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) i32.const 0)
  (func (export "audiofx_reset"))
  (func (export "audiofx_descriptor_ptr") (result i32) i32.const 16)
  (func (export "audiofx_descriptor_len") (result i32) i32.const 19)
)
