;; Game-event handlers made from the handler descriptions that games
;; (level 2) and the front-end client (level 1) store, and the start-up pass
;; that installs them and loads the developer binding files.
;;
;; A description is a JSON object. Mode "color" lights the devices on offer
;; in one colour: {"mode": "color", "color": {"red": R, "green": G, "blue": B}}.
;; Other modes are logged and ignored.
;;
;; Handlers are built from templates: what a game sent enters a handler as
;; a number computed here, never as source text.

;; A channel of a colour frame, 0 to 255 (absent or not a number: 0).
(define (zel-game-channel color name)
  (let ((v (get-slot-or-nil color name)))
    (if (integer? v) (if (< v 0) 0 (if (> v 255) 255 v)) 0)))

;; The colour of a description as 0xRRGGBB, or nil when it has none.
(define (zel-game-description-color description)
  (let ((color (get-slot-or-nil description color:)))
    (if (frame? color)
        (+ (* 65536 (zel-game-channel color red:))
           (* 256 (zel-game-channel color green:))
           (zel-game-channel color blue:))
        nil)))

;; Writes the colour to every device on offer that has a game lighting API
;; and is not being deployed, and claims it. Runs inside a handler.
(define (zel-game-write-color rgb)
  (map (lambda (id)
         (let ((api (call-device-function-call-error-is-nil id "game-lighting-api")))
           (if (and (string? api) (not (if-deploying id)))
               (begin
                 (write-to-device id (str "{\"" api "\":{\"color\":" (number->string rgb) ",\"brightness\":100}}"))
                 (handle-device-id id)))))
       (unhandled-device-ids))
  #t)

;; The colours of the stored descriptions of a game event at a level.
(define (zel-game-colors level game event)
  (let ((colors '()))
    (map (lambda (text)
           (let ((description (json->lisp text)))
             (if (and (frame? description) (equal? (get-slot-or-nil description mode:) "color"))
                 (let ((rgb (zel-game-description-color description)))
                   (if rgb (set! colors (cons rgb colors))))
                 (write-log (str "Game " game " event " event ": handler mode not supported here: " text)))))
         (find-device-data-for level game event))
    (reverse colors)))

;; Installs the handlers of a game event from its stored descriptions, at
;; the user level and the game level.
(define (create-and-install-handler game event)
  (map (lambda (level)
         (let ((colors (zel-game-colors level game event)))
           (if (not (nil? colors))
               (eval `(handler-with-level ,level ,game ,event
                        (lambda (data) (zel-game-write-color ,(car colors))))))))
       (list 1 2))
  #t)

;; The start-up pass: every stored game event, then the developer files.
(define (zel-game-install-stored-handlers)
  (map (lambda (pair) (create-and-install-handler (car pair) (car (cdr pair))))
       (get-game-event-pairs))
  (load-hax0r-bindings)
  #t)

(zel-game-install-stored-handlers)
