;; Halves both channels (-6 dB) whatever its parameters say: heard apart from the gain
;; fixture at its default.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "effect.name=Fixture Half\neffect.category=dynamics\n")
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) i32.const 0)
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param $l f32) (param $r f32) (result f32 f32)
    local.get $l
    f32.const 0.5
    f32.mul
    local.get $r
    f32.const 0.5
    f32.mul
  )
  (func (export "audiofx_descriptor_ptr") (result i32) i32.const 16)
  (func (export "audiofx_descriptor_len") (result i32) i32.const 50)
)
