;; Descriptor address and length both 0: no descriptor.
(module
  (import "host" "read_param" (func $read_param (param i32) (result f32)))
  (func (export "audiofx_descriptor_ptr") (result i32) (i32.const 0))
  (func (export "audiofx_descriptor_len") (result i32) (i32.const 0))
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param $l f32) (param $r f32) (result f32 f32)
    (f32.mul (local.get $l) (call $read_param (i32.const 0))) (local.get $r)))
