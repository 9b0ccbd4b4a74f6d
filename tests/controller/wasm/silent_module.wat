;; Passes its input through and says nothing about itself.
(module
  (import "host" "read_param" (func $read_param (param i32) (result f32)))
  (memory (export "memory") 1)
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) i32.const 0)
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param $l f32) (param $r f32) (result f32 f32)
    local.get $l
    local.get $r
  )
)
