;; Loaded into every game's sandbox before the sandbox is restricted: the
;; frame through which the service starts, stops and re-starts a game's
;; effects on the devices, and tells the game about devices that went away.
;;
;; The service sends:
;;   initialize: AUTO-INITIALIZE GAME-NAME   before every event of the game
;;                                           (AUTO-INITIALIZE is #f for the
;;                                           events the game excluded)
;;   deinitialize:                           when the game is switched off
;;   reinitialize-if-active: VALUE           after a deployment to a device
;;   on-all-flashers: remove-device: 1 ID    when a device is disconnected
;; and reads the slot uninitialized: (#f while the game is initialised).

(define Generic-Initializer
  {uninitialized: #t
   game-name: ""
   ;; Devices that went away since the game was initialised.
   removed-device-ids: (list)

   ;; When the game's last event lies further back than its deinitialize
   ;; timer, the game counts as deinitialised: a deadline read at its next
   ;; event, so no task waits through the timer.
   last-event-at: 0

   initialize:
   (lambda (auto-initialize name)
     (game-name:! self name)
     (if (and (not (uninitialized: self))
              (> (- (millis) (last-event-at: self)) (get-deinitialize-timer-length)))
         (uninitialized:! self #t))
     (last-event-at:! self (millis))
     (if (and auto-initialize (uninitialized: self))
         (begin
           (uninitialized:! self #f)
           (removed-device-ids:! self (list))))
     (not (uninitialized: self)))

   deinitialize:
   (lambda ()
     (uninitialized:! self #t)
     #t)

   ;; A deployment overwrote the devices' settings: an initialised game
   ;; starts again at its next event, unless it asked not to be.
   reinitialize-if-active:
   (lambda (ignored)
     (if (or (uninitialized: self) (not (is-reinitialize-allowed)))
         #f
         (begin (uninitialized:! self #t) #t)))

   on-all-flashers:
   (lambda (what count device-id)
     (if (eq? what remove-device:)
         (removed-device-ids:! self (cons device-id (removed-device-ids: self))))
     #t)})
