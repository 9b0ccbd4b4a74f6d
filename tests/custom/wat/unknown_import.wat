;; Imports a host function the node does not offer.
(module
  (import "host" "read_clock" (func $clock (result f32)))
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param f32 f32) (result f32 f32) (call $clock) (local.get 1)))
