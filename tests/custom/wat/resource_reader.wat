;; Left: read_resource_size(slot), right: read_resource_byte(slot, offset), with slot
;; and offset taken from guest slots 0 and 1. prepare's slot count is kept.
(module
  (import "host" "read_param" (func $read_param (param i32) (result f32)))
  (import "host" "read_resource_size" (func $size (param i32) (result i32)))
  (import "host" "read_resource_byte" (func $byte (param i32 i32) (result i32)))
  (global $slots (mut i32) (i32.const -1))
  (func (export "audiofx_prepare") (param f32 i32) (param $slots i32) (result i32)
    (global.set $slots (local.get $slots)) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param f32 f32) (result f32 f32)
    (f32.convert_i32_s (call $size (i32.trunc_sat_f32_s (call $read_param (i32.const 0)))))
    (f32.convert_i32_s (call $byte (i32.trunc_sat_f32_s (call $read_param (i32.const 0)))
                                   (i32.trunc_sat_f32_s (call $read_param (i32.const 1))))))
  (func (export "prepared_slots") (result i32) (global.get $slots)))
