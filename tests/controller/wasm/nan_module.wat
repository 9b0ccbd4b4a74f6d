;; A guest gone wrong: every sample it answers is NaN on the left and an infinity on the right.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "effect.name=Fixture Not A Number\neffect.category=dynamics\n")
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) i32.const 0)
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param $l f32) (param $r f32) (result f32 f32)
    f32.const nan
    f32.const inf
  )
  (func (export "audiofx_descriptor_ptr") (result i32) i32.const 16)
  (func (export "audiofx_descriptor_len") (result i32) i32.const 58)
)
