;; Left: the result of growing memory by read_param(0) pages (-1 when refused).
(module
  (import "host" "read_param" (func $read_param (param i32) (result f32)))
  (memory 1)
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param f32 f32) (result f32 f32)
    (f32.convert_i32_s (memory.grow (i32.trunc_sat_f32_s (call $read_param (i32.const 0)))))
    (f32.const 0)))
