;; Scales both channels by its "gain" (slot 0); "level" (slot 1) is declared but unused.
(module
  (import "host" "read_param" (func $read_param (param i32) (result f32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "effect.name=Fixture Level\neffect.category=eq\nparam.0.id=gain\nparam.0.default=1\nparam.0.max=2\nparam.1.id=level\nparam.1.title=Level\nparam.1.default=0.5\nparam.1.labels=Low|Mid|High\n")
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) i32.const 0)
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param $l f32) (param $r f32) (result f32 f32)
    local.get $l
    i32.const 0
    call $read_param
    f32.mul
    local.get $r
    i32.const 0
    call $read_param
    f32.mul
  )
  (func (export "audiofx_descriptor_ptr") (result i32) i32.const 16)
  (func (export "audiofx_descriptor_len") (result i32) i32.const 178)
)
