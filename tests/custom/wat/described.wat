;; Describes itself: two parameters (drive on slot 0, tone on slot 3), one resource and a
;; base64 thumbnail. Left is scaled by drive, right by tone.
(module
  (import "host" "read_param" (func $read_param (param i32) (result f32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "effect.name=Fuzz Box\r\n# a comment\n\neffect.category=  drive \neffect.version=1.2\nparam.0.id=drive\nparam.0.max=10\nparam.0.default=5\nparam.0.unit=dB\nparam.1.id=tone\nparam.1.slot=3\nparam.1.title=Tone\nparam.1.default=0.25\nparam.1.labels=Dark| Mid |Bright\nresource.0.id=ir\nresource.0.type=ir\nresource.0.parameterValue=2\neffect.thumbnailBase64=iVBORw0KGgo=\ncustom.key=kept")
  (func (export "audiofx_descriptor_ptr") (result i32) (i32.const 16))
  (func (export "audiofx_descriptor_len") (result i32) (i32.const 364))
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param $l f32) (param $r f32) (result f32 f32)
    (f32.mul (local.get $l) (call $read_param (i32.const 0)))
    (f32.mul (local.get $r) (call $read_param (i32.const 3)))))
