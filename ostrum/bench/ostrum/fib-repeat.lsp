(define (fib n) (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))
(define (timed-fib) (let ((start (millis))) (fib 25) (- (millis) start)))
(list (timed-fib) (timed-fib) (timed-fib) (timed-fib) (timed-fib))
